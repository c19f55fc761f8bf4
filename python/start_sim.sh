# Sourced by the package's test scripts: start_sim SIM starts hvx-sim on an
# ephemeral loopback port, sets sim_pid and target (empty when it did not
# report its port), and keeps reading its output so that it never blocks.
start_sim() {
    exec {fd}< <(exec "$1" --listen 127.0.0.1:0 --seed 1 2>&1)
    sim_pid=$!
    target=
    while IFS= read -r line <&"$fd"; do
        case $line in *"listening on "*) target=${line##*listening on }; break ;; esac
    done
    cat <&"$fd" >/dev/null &
}
