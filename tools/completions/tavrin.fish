# SPDX-License-Identifier: MIT
# fish completion for tavrin(1)
complete -c tavrin -s t -l time -x -d 'Hold for a duration (90, 45m, 1h30, 1.5h, 2d)' -a '30m 1h 1h30 2h 1d'
complete -c tavrin -l until -x -d 'Hold until the next such local time (HH:MM[:SS])'
complete -c tavrin -s w -l pid -x -d 'Hold while a process lives' -a '(__fish_complete_pids)'
complete -c tavrin -s p -l process -x -d 'Hold while the named process lives' -a '(__fish_complete_proc)'
complete -c tavrin -s d -l display -d 'Keep the display on as well'
complete -c tavrin -s n -l name -x -d 'A name for the hold'
complete -c tavrin -l strict -d 'Fail rather than hold in stub mode'
complete -c tavrin -s q -l quiet -d 'No status line'
complete -c tavrin -l json -d 'Print JSON records'
complete -c tavrin -l json-fd -x -d 'Write the JSON records to a descriptor'
complete -c tavrin -l json-file -r -F -d 'Write the JSON records to a file'
complete -c tavrin -s l -l list -d "List the login manager's inhibitors"
complete -c tavrin -s h -l help -d 'Show the help'
complete -c tavrin -l version -d 'Show the version'
complete -c tavrin -a '(__fish_complete_subcommand)'
