# Median ns per operation of each row (bars) with min and max, log scale.
# Called with datafile and outfile set.
set terminal pngcairo size 1400,700 noenhanced font ",9"
set output outfile
set title "vonak: ns per operation (median, min-max), no_sync environment, lower is better"
set style fill solid 0.7 border -1
set boxwidth 0.7
set logscale y
set ylabel "ns per operation"
set xtics rotate by -50 left
set grid ytics
set key off
set bmargin 12
set rmargin 10
colour(g) = g eq "c" ? 0x4477aa : (g eq "peer" ? 0xcc6677 : 0x228833)
plot datafile using 1:3:(colour(strcol(6))):xtic(2) with boxes lc rgb variable, \
     datafile using 1:3:4:5 with yerrorbars lc rgb "black" pt 0
