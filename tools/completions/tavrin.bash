# SPDX-License-Identifier: MIT
# bash completion for tavrin(1).  Works with the bash-completion package
# loaded or without it (plain `complete`, as in a minimal shell).

# Sets COMPREPLY to the lines of stdin that start with $1, each quoted for the
# command line, so that a process name with spaces stays one word.
_tavrin_lines() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$1"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
    done
}

# Completes the COMMAND whose name is word $1: bash-completion's own
# completion of it where that is loaded, else command names, then files.
_tavrin_command() {
    if declare -F _command_offset >/dev/null; then
        _command_offset "$1"
    elif ((COMP_CWORD == $1)); then
        mapfile -t COMPREPLY < <(compgen -c -- "${COMP_WORDS[COMP_CWORD]}")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
    fi
}

_tavrin() {
    local cur prev i eq=
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    # After "--" or the first word that is no option, the rest is a COMMAND.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) _tavrin_command $((i + 1)); return ;;
            -t|--time|--until|-w|--pid|-p|--process|-n|--name|--json-fd|--json-file|--grace|--wait|--battery-floor)
                ((i++))
                [[ ${COMP_WORDS[i]} == = ]] && ((i++)) ;;  # "--time=30m", split at "=" by bash
            -*|=) ;;
            *) _tavrin_command "$i"; return ;;
        esac
    done
    # "--time=VALUE": split at "=" (COMP_WORDBREAKS has it) or one word.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*} eq="$prev="
        cur=${cur#*=}
    fi
    case $prev in
        -t|--time) mapfile -t COMPREPLY < <(compgen -W "30m 1h 1h30 2h 1d" -- "$cur") ;;
        --grace) mapfile -t COMPREPLY < <(compgen -W "10s 30s 1m 5m" -- "$cur") ;;
        --wait) mapfile -t COMPREPLY < <(compgen -W "30s 1m 5m 30m" -- "$cur") ;;
        --battery-floor) mapfile -t COMPREPLY < <(compgen -W "10% 20% 30% 50%" -- "$cur") ;;
        --until) mapfile -t COMPREPLY < <(compgen -W "12:00 18:00 23:59" -- "$cur") ;;
        -w|--pid) mapfile -t COMPREPLY < <(compgen -W "$(ps -eo pid= 2>/dev/null)" -- "$cur") ;;
        -p|--process) _tavrin_lines "$cur" < <(ps -eo comm= 2>/dev/null | sort -u) ;;
        -n|--name|--json-fd) ;;
        --json-file)
            compopt -o filenames 2>/dev/null  # directories get their "/" and no space
            mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        *)
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "-t --time --until -w --pid -p --process -d --display
                    --lid --shutdown --first --grace --match-args --wait --ac-only --battery-floor -n --name --strict -q --quiet --json --json-fd --json-file -l --list -h --help
                    --version --" -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -c -- "$cur")
            fi
            return ;;
    esac
    # A value typed as one word with its option gets the option back.
    if [[ -n $eq ]]; then
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$eq${COMPREPLY[i]}; done
    fi
}
complete -F _tavrin tavrin
