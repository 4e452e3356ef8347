# Cost of a figure against the size of the books, both on log scales: the first `solid` series
# (SQLite) drawn solid, the rest (PostgreSQL) dashed. Called by bench/report.py:
#   gnuplot -e "datafile='...'; outfile='...'; solid=S; columns=N; names='sqlite:a ...'"
set terminal pngcairo size 960,600 font ",10" noenhanced
set output outfile
set title "Cost of a figure against book size (recommended indexes)"
set xlabel "voucher lines asked of demo-db"
set ylabel "milliseconds (library, wall clock)"
set logscale xy
set format x "10^%L"
set key outside right top
set grid
plot for [i=1:solid] datafile using 1:(column(i+1)) with linespoints lw 2 pt 7 dt 1 \
       title word(names, i), \
     for [i=solid+1:columns] datafile using 1:(column(i+1)) with linespoints lw 2 pt 6 dt 2 \
       title word(names, i)
