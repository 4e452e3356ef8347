# Cost of a figure against the size of the books, both on log scales.
# Called by bench/report.py: gnuplot -e "datafile='...'; outfile='...'; columns=N; names='a b'"
set terminal pngcairo size 900,560 font ",10"
set output outfile
set title "Cost of a figure against book size (SQLite, recommended indexes)"
set xlabel "voucher lines in the books"
set ylabel "milliseconds per figure (library)"
set logscale xy
set format x "10^{%L}"
set key left top
set grid
plot for [i=1:columns] datafile using 1:(column(i+1)) with linespoints lw 2 pt 7 \
     title word(names, i)
