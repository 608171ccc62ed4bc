# stripecalc: a plain striped layout (1 MiB shards, 128 KiB stripe depth, 4 shards a group)
# and a layout with two 1 MiB leading shards and a 512 KiB last one.
set -u
show "$BIN/stripecalc" -b 1048576 -d 131072 -w 4 -o 1000000 -s 131533
show "$BIN/stripecalc" -b 1048576 -d 131072 -w 4 -r -x 0 -t 262144
show "$BIN/stripecalc" -b 1048576 -p 1048576 -c 2 -l 524288 -d 4096 -o 2617344 -s 8192
show "$BIN/stripecalc" -b 1048576 -p 1048576 -c 2 -l 524288 -d 4096 -r -x 4 -t 100
