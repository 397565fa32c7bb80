# Aggregate reads per second against the number of processes (C: threads),
# one line per read path. Called with datafile and outfile set; each block
# of the data file is one path, its legend on the block's first line.
set terminal pngcairo size 1000,640 noenhanced font ",10"
set output outfile
stats datafile using 1 nooutput
set title "Direct reads from several processes at once (no_sync environment), higher is better"
set xlabel "processes (C: threads)"
set ylabel "aggregate reads per second (millions)"
set grid
set key top left opaque box
set xrange [0.5:*]
set yrange [0:*]
set xtics 2
# The order of the blocks: three C rows (dashed), then ro_txn_get/3 and get/2
# in the colours of the C rows making the same calls.
set linetype 1 lc rgb "#4477aa" lw 1.5 dt 2 pt 6
set linetype 2 lc rgb "#cc3311" lw 1.5 dt 2 pt 6
set linetype 3 lc rgb "#000000" lw 1.5 dt 2 pt 6
set linetype 4 lc rgb "#4477aa" lw 2.5 dt 1 pt 7
set linetype 5 lc rgb "#cc3311" lw 2.5 dt 1 pt 7
plot for [i=0:STATS_blocks-1] datafile index i using 1:($2/1e6) with linespoints lt (i + 1) \
     title columnheader(1)
