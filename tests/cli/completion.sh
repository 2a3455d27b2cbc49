#!/usr/bin/env bash
# The bash completion of k3vm5td-cli: --port offers the serial ports that 'ports' lists,
# not every /dev/tty*; a path that no listed port starts with is completed as a file.
# Arguments: the completion file, the built k3vm5td-cli.
set -euo pipefail
completion_file="$1"
cli="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/dir"
touch "$scratch/dir/adapter"
export XDG_CONFIG_HOME="$scratch/config"
export K3VM5TD_COM3="$scratch/com3"
export K3VM5TD_COM5="$scratch/com5"

complete_line() {
    bash -c '
        _init_completion() { cur="${COMP_WORDS[COMP_CWORD]}"; prev="${COMP_WORDS[COMP_CWORD-1]}";
                             words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
        _filedir() { COMPREPLY=("files:$1"); }
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _k3vm5td_cli
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$completion_file" "$@"
}

# What ports lists with a device: both environment ports, and whatever the machine has.
listed="$("$cli" ports | awk '$2 != "-" { print $2 }' | sort)"
grep -qx "$scratch/com3" <<<"$listed" || fail "ports does not list K3VM5TD_COM3: $listed"

offered="$(complete_line "$cli" info --port "" | sort)"
echo "offered for --port: $offered"
[ "$offered" = "$listed" ] || fail "--port offers '$offered', ports lists '$listed'"
grep -q "/dev/tty0" <<<"$offered" && fail "--port offers /dev/tty0"

offered="$(complete_line "$cli" read -p "$scratch/com5")"
[ "$offered" = "$scratch/com5" ] || fail "-p with a prefix offers '$offered'"

offered="$(complete_line "$cli" flash --port "$scratch/dir/ad")"
[ "$offered" = "$scratch/dir/adapter" ] || fail "a path past the listed ports offers '$offered'"
# results offers its options, its outcome words and the stores.
offered="$(complete_line "$cli" results "")"
for word in sync --summary --csv --db --since --outcome; do
    grep -qx -- "$word" <<<"$offered" || fail "results does not offer $word: $offered"
done
offered="$(complete_line "$cli" results --outcome N | sort | tr '\n' ' ')"
[ "$offered" = "NO-ANSWER NOT-TESTED " ] || fail "--outcome N offers '$offered'"
offered="$(complete_line "$cli" results --db "")"
grep -qx "sqlite:" <<<"$offered" && grep -qx "postgresql://" <<<"$offered" ||
    fail "--db offers '$offered'"
offered="$(complete_line "$cli" results --db "sqlite:$scratch/dir/ad")"
[ "$offered" = "sqlite:$scratch/dir/adapter" ] || fail "--db sqlite:PATH offers '$offered'"
# Every option that a command's help names is offered after it, and every command at the
# start; after 'help', the commands and 'registers'.
for command in $("$cli" --help | awk '/^Commands:/ { on = 1; next } on && NF == 0 { exit } on && /^  [a-z]/ { print $1 }'); do
    offered="$(complete_line "$cli" "" | sort)"
    grep -qx "$command" <<<"$offered" || fail "the completion does not offer the command $command"
    grep -qx "$command" <<<"$(complete_line "$cli" help "")" || fail "help does not offer $command"
    offered="$(complete_line "$cli" "$command" - | tr -s ' \n' '\n' | sort -u)"
    wanted="$("$cli" "$command" --help | sed -n '1p; /^Options:/,$p' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)"
    missing="$(comm -23 <(echo "$wanted") <(echo "$offered") | tr '\n' ' ')"
    [ -z "${missing// /}" ] || fail "the completion of $command lacks: $missing"
done
grep -qx registers <<<"$(complete_line "$cli" help "")" || fail "help does not offer registers"
"$cli" help registers | grep -q "10k+6" || fail "help registers does not show the registers"
echo "completion: ok"
