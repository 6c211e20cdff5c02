# mount.sh: the rows of comdrive mount, sourced by run-all (it uses run-all's
# row, start_server, stop_server, verdict, rate, now, $tmp, $bin, $B, $pids,
# $EFF_KB, $smoke and $LIMIT).
#   - copying a file out of the mount at 115200 baud on the line simulator,
#     beside `comdrive get` of the same file on the same line;
#   - ls -lR of a tree of 300 files: the LIST commands the server carried
#     out, cold and warm (counted in its log).

mount_wait() {   # MOUNTPOINT: until it is in the mount table (10 s at most)
    for _ in $(seq 200); do
        grep -q " $1 .* fuse.comdrive " /proc/self/mountinfo && return 0
        sleep 0.05
    done
    return 1
}
mount_start() {  # LINE BAUD MOUNTPOINT [OPTIONS...]
    local line=$1 baud=$2 mp=$3; shift 3
    mkdir -p "$mp"
    timeout -k 5 $LIMIT "$bin/comdrive" mount -l "$line" -b "$baud" -f "$@" "$mp" 2>"$tmp/mount.err" &
    mount_pid=$!
    pids+=($mount_pid)
    mount_wait "$mp" || { echo "mount.sh: the mount did not come up: $(tail -1 "$tmp/mount.err")" >&2; return 1; }
}
mount_stop() {   # MOUNTPOINT
    fusermount3 -u -z "$1" 2>/dev/null
    kill "$mount_pid" 2>/dev/null
    wait "$mount_pid" 2>/dev/null
}
lists_in() { grep -c 'List >' "$1"; }

if ! command -v fusermount3 >/dev/null || ! { : <>/dev/fuse; } 2>/dev/null; then
    row "comdrive mount" "not run: /dev/fuse cannot be opened or fusermount3 (fuse3) is missing"
else
    # ---- copying out of the mount at 115200 baud ----------------------------
    baud=115200
    head -c $((EFF_KB * 1024)) /dev/urandom >"$tmp/meff.bin"
    if start_server mount "pty:$tmp/mount/line" $baud 31744; then
        cp "$tmp/meff.bin" "$tmp/mount/c/EFF.BIN"
        "$B/linesim" --a "open:$tmp/mount/line" --b "pty:$tmp/mount/cli" --baud $baud 2>/dev/null &
        sim_pid=$!; pids+=($sim_pid)
        for _ in $(seq 100); do [ -e "$tmp/mount/cli" ] && break; sleep 0.05; done
        t0=$(now)
        timeout -k 5 $LIMIT "$bin/comdrive" -q -l "$tmp/mount/cli" -b $baud get 'C:\EFF.BIN' "$tmp/meff.get" \
            >/dev/null 2>"$tmp/err"; rc=$?
        t1=$(now)
        row "comdrive get ${EFF_KB} KiB at $baud baud, beside the mount" \
            "$(rate $((EFF_KB * 1024)) $t0 $t1 $baud)$(verdict $rc "$tmp/meff.bin" "$tmp/meff.get")"
        if mount_start "$tmp/mount/cli" $baud "$tmp/mount/m"; then
            # The listing comes first, as get's connect does: the clock runs for the copy.
            ls "$tmp/mount/m/C" >/dev/null
            t0=$(now)
            timeout -k 5 $LIMIT cp "$tmp/mount/m/C/EFF.BIN" "$tmp/meff.cp" 2>"$tmp/err"; rc=$?
            t1=$(now)
            row "cp ${EFF_KB} KiB out of comdrive mount at $baud baud" \
                "$(rate $((EFF_KB * 1024)) $t0 $t1 $baud)$(verdict $rc "$tmp/meff.bin" "$tmp/meff.cp")"
            mount_stop "$tmp/mount/m"
        else
            row "cp out of comdrive mount at $baud baud" "FAILED: the mount did not come up"
        fi
        kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null
        stop_server
    else
        row "comdrive mount at $baud baud" "FAILED: the server did not start"
    fi

    # ---- ls -lR: one LIST per directory cold, none warm ---------------------
    if start_server tree "pty:$tmp/tree/line" 115200 31744; then
        for d in $(seq 0 9); do
            mkdir -p "$tmp/tree/c/T/D$d"
            for f in $(seq 0 29); do echo "$d $f" >"$tmp/tree/c/T/D$d/F$f.TXT"; done
        done
        if mount_start "$tmp/tree/line" 115200 "$tmp/tree/m" -o cache=600; then
            n0=$(lists_in "$tmp/tree/log")
            files=$(ls -lR "$tmp/tree/m/C/T" | grep -c '^-')
            sleep 0.5
            n1=$(lists_in "$tmp/tree/log")
            ls -lR "$tmp/tree/m/C/T" >/dev/null
            sleep 0.5
            n2=$(lists_in "$tmp/tree/log")
            ok=""
            [ "$files" = 300 ] || ok=" (FAILED: ls -lR showed $files files of 300)"
            # The top level, C:, T and its ten directories: one LIST each.
            row "ls -lR of 300 files, 13 directories on the way: LIST commands" "cold $((n1 - n0)), warm $((n2 - n1))$ok"
            mount_stop "$tmp/tree/m"
        else
            row "ls -lR through comdrive mount" "FAILED: the mount did not come up"
        fi
        stop_server
    else
        row "ls -lR through comdrive mount" "FAILED: the server did not start"
    fi
fi
