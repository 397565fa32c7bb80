# Median ns per operation of each row (bars) with min and max, log scale.
# Called with datafile and outfile set; column 6 is the row's group.
set terminal pngcairo size 1600,760 noenhanced font ",9"
set output outfile
set title "vonak: ns per operation (median, min-max), no_sync environment, lower is better"
set style fill solid 0.7 border -1
set boxwidth 0.7
set logscale y
set ylabel "ns per operation"
set xtics rotate by -50 left
set grid ytics
set key top left opaque box
set bmargin 14
set rmargin 12
colour(g) = g eq "c" ? 0x4477aa : (g eq "peer" ? 0xcc6677 : (g eq "binding" ? 0xddaa33 : 0x228833))
plot datafile using 1:3:(colour(strcol(6))):xtic(2) with boxes lc rgb variable notitle, \
     datafile using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 notitle, \
     keyentry with boxes lc rgb 0x228833 title "vonak", \
     keyentry with boxes lc rgb 0x4477aa title "C, the same LMDB calls", \
     keyentry with boxes lc rgb 0xcc6677 title "other Erlang stores (ets, dets, mnesia)", \
     keyentry with boxes lc rgb 0xddaa33 title "other LMDB bindings (py-lmdb, lmdb-js)"
