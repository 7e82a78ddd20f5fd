# SPDX-License-Identifier: MIT
# bash completion for tavrin(1)
_tavrin() {
    local cur prev i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    # After "--" or the first word that is no option, the rest is a COMMAND.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) _command_offset $((i + 1)); return ;;
            -t|--time|--until|-w|--pid|-p|--process|-n|--name|--json-fd|--json-file|--grace) ((i++)) ;;
            -*) ;;
            *) _command_offset "$i"; return ;;
        esac
    done
    case $prev in
        -t|--time) COMPREPLY=($(compgen -W "30m 1h 1h30 2h 1d" -- "$cur")); return ;;
        --grace) COMPREPLY=($(compgen -W "10s 30s 1m 5m" -- "$cur")); return ;;
        --until) COMPREPLY=($(compgen -W "12:00 18:00 23:59" -- "$cur")); return ;;
        -w|--pid) COMPREPLY=($(compgen -W "$(ps -eo pid= 2>/dev/null)" -- "$cur")); return ;;
        -p|--process) COMPREPLY=($(compgen -W "$(ps -eo comm= 2>/dev/null | sort -u)" -- "$cur")); return ;;
        -n|--name|--json-fd) return ;;
        --json-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-t --time --until -w --pid -p --process -d --display --lid --shutdown --first --grace -n --name --strict
            -q --quiet --json --json-fd --json-file -l --list -h --help --version --" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -c -- "$cur"))
}
complete -F _tavrin tavrin
