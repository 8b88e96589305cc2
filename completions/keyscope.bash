# bash completion for keyscope.
# Commands and options are read from the program's own --help, so they follow
# the installed version; the lists below are used only when that gives none.

_keyscope_commands() {
  local prog=$1 found
  found=$("$prog" --help 2>/dev/null | awk '
    /^[A-Za-z ]*([Cc]ommands|COMMANDS):/ { inside = 1; next }
    inside && /^[[:space:]]*$/ { inside = 0 }
    inside && /^  +[a-z][a-z-]*( |$)/ { if ($1 != "keyscope" && $1 != "help") print $1 }')
  [[ -n $found ]] && printf '%s\n' "$found" || printf '%s\n' tags keys seek check index reindex eval sync export
}

_keyscope_options() {
  local prog=$1 cmd=$2
  "$prog" "$cmd" --help 2>/dev/null | grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}

# Tag names of an index file, from `keyscope tags FILE --json`.
_keyscope_tags() {
  local prog=$1 file=$2
  [[ -f $file ]] || return
  timeout 5 "$prog" tags "$file" --json 2>/dev/null |
    grep -o '"name": *"[^"]*"' | sed 's/^"name": *"//; s/"$//'
}

# Files matching any of the patterns, and directories.
_keyscope_files() {
  local cur=$1 pattern
  shift
  compopt -o filenames 2>/dev/null
  local -a found
  mapfile -t found < <(for pattern; do compgen -f -X "!$pattern" -- "$cur"; done; compgen -d -- "$cur")
  COMPREPLY+=("${found[@]}")
}

_keyscope() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local prog=${COMP_WORDS[0]}
  local -a index_files=('*.[cCnNmM][dD][xX]' '*.[nN][tT][xX]')
  local tables='*.[dD][bB][fF]'
  local -a commands
  mapfile -t commands < <(_keyscope_commands "$prog")
  COMPREPLY=()

  # The command and the positional arguments before the cursor.
  local cmd="" i word
  local -a positional=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --table | --index | --tag | --key | --for | --codepage | --dialect | --date | --epoch | --decimals | --record)
        ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $cmd && ${#positional[@]} -eq 0 && " ${commands[*]} " == *" $word "* ]]; then
          cmd=$word
        else
          positional+=("$word")
        fi ;;
    esac
  done

  # Values of options.
  case $prev in
    --table) _keyscope_files "$cur" "$tables"; return ;;
    --index) _keyscope_files "$cur" "${index_files[@]}"; return ;;
    --codepage) mapfile -t COMPREPLY < <(compgen -W "437 850 1252 28591" -- "$cur"); return ;;
    --dialect) mapfile -t COMPREPLY < <(compgen -W "foxpro clipper dbase" -- "$cur"); return ;;
    --date)
      mapfile -t COMPREPLY < <(compgen -W "american ansi british french german italian japan usa mdy dmy ymd" -- "$cur")
      return ;;
    --tag)
      local file
      for file in "${positional[@]}"; do
        [[ $file == ${index_files[0]} || $file == ${index_files[1]} ]] && mapfile -t COMPREPLY < <(compgen -W "$(_keyscope_tags "$prog" "$file")" -- "$cur")
      done
      return ;;
    --index) _keyscope_files "$cur" "${index_files[@]}"; return ;;
    --format) mapfile -t COMPREPLY < <(compgen -W "csv jsonl sqlite" -- "$cur"); return ;;
    --deleted) mapfile -t COMPREPLY < <(compgen -W "include skip only" -- "$cur"); return ;;
    --out) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --key | --for | --epoch | --decimals | --record | --order | --from | --to) return ;;
  esac

  if [[ $cur == -* ]]; then
    local -a options
    mapfile -t options < <(_keyscope_options "$prog" "${cmd:-tags}")
    options+=(--help)
    [[ -z $cmd && ${#positional[@]} -eq 0 ]] && options+=(--version)
    mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
    return
  fi

  if [[ -z $cmd && ${#positional[@]} -eq 0 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${commands[*]}" -- "$cur")
    _keyscope_files "$cur" "${index_files[@]}"
    return
  fi
  case ${cmd:-tags} in
    index | sync)
      if [[ ${#positional[@]} -eq 0 ]]; then
        _keyscope_files "$cur" "$tables"
      else
        _keyscope_files "$cur" "${index_files[@]}"
      fi ;;
    eval | export) [[ ${#positional[@]} -eq 0 ]] && _keyscope_files "$cur" "$tables" ;;
    seek | keys)
      [[ ${#positional[@]} -eq 0 ]] && _keyscope_files "$cur" "${index_files[@]}" ;;
    # An index file, a table (its index files) or a folder (its tables).
    check | reindex)
      [[ ${#positional[@]} -eq 0 ]] && _keyscope_files "$cur" "${index_files[@]}" "$tables" ;;
    *) _keyscope_files "$cur" "${index_files[@]}" "$tables" ;;
  esac
}
complete -F _keyscope keyscope
