#!/usr/bin/env bash
# Checks the include graph of src/: a library may include headers of its own
# folder and of the libraries below it, never of one above it. Every header
# name must belong to exactly one library folder, so that an include names
# one library.
#
# Usage: scripts/check-layers.sh [source root]   (default: the repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Library folders, lowest layer first (the order of the top-level CMakeLists.txt).
# Folders named in one entry, separated by a blank, form one layer: they may
# include each other (the sync engine and reconciliation call each other by
# design and are built as one library).
layers=(
  src/platform
  src/lib/yauth/crypto
  src/lib/core
  src/lib/yftp
  src/lib/yauth/ipc
  src/lib/yauth
  src/lib/yupl
  src/backup
  src/managers
  src/lib/shell-ext/shell-ext-net
  src/shell
  src/notifications
  src/sync/store
  src/sync/transforms
  "src/sync/engine src/sync/reconcile"
  src/gui/models
  src/gui/widgets
  src/gui/dialogs
  src/gui/tray
  src/gui/browser
  src/gui/mainwindow
  src/shellext
  src/shellext/nautilus
  src/setupassist
  src/app
)

declare -A rank owner
folders=()
for i in "${!layers[@]}"; do
  for dir in ${layers[$i]}; do
    rank[$dir]=$i
    folders+=("$dir")
  done
done

status=0

# Every folder of src/ that holds code must be a known layer.
while IFS= read -r dir; do
  if [[ -z ${rank[$dir]+x} ]]; then
    echo "unknown library folder: $dir (add it to the layer list)" >&2
    status=1
  fi
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) -printf '%h\n' | sort -u)

# Which folder owns each header name.
while IFS= read -r header; do
  dir=${header%/*}
  name=${header##*/}
  if [[ -n ${owner[$name]+x} && ${owner[$name]} != "$dir" ]]; then
    echo "header $name exists in both ${owner[$name]} and $dir" >&2
    status=1
  fi
  owner[$name]=$dir
done < <(find src -type f -name '*.h' | sort)

# Every quoted include must name a header of the same or a lower layer. One
# grep reads every file ("file:#include "name"") and the shell splits the
# lines itself: a program started per file or per include made this check
# take minutes on a busy machine.
while IFS= read -r line; do
  file=${line%%:*}
  name=${line#*\"}
  name=${name%%\"*}
  [[ -z $name ]] && continue
  dir=${file%/*}
  base=${name##*/}
  target=${owner[$base]:-}
  [[ -f $dir/$base ]] && target=$dir
  [[ -z $target ]] && continue # generated (ui_*.h, *.pb.h, moc) or a system header
  if (( ${rank[$target]:-0} > ${rank[$dir]:-0} )); then
    echo "$file includes $name of $target, a library above $dir" >&2
    status=1
  fi
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
         xargs -0 -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' || true)

# The link dependencies say the same: a library's DEPS name only libraries
# below it (or outside targets such as Qt and OpenSSL).
declare -A target_rank
for dir in "${folders[@]}"; do
  [[ -f $dir/CMakeLists.txt ]] || continue
  t=$(sed -n 's/^[[:space:]]*yelvo_library(\([A-Za-z0-9_]*\).*/\1/p' "$dir/CMakeLists.txt" | head -1)
  [[ -n $t ]] && target_rank[$t]=${rank[$dir]}
done
for dir in "${folders[@]}"; do
  [[ -f $dir/CMakeLists.txt ]] || continue
  deps=$(tr '\n' ' ' < "$dir/CMakeLists.txt" | sed -n 's/.*yelvo_library([^)]*DEPS\([^)]*\)).*/\1/p')
  for dep in $deps; do
    [[ $dep == EXCLUDE ]] && break
    [[ -z ${target_rank[$dep]+x} ]] && continue
    if (( ${target_rank[$dep]} >= ${rank[$dir]} )); then
      echo "$dir links $dep, which is not below it" >&2
      status=1
    fi
  done
done

if (( status == 0 )); then
  echo "layers ok: $(find src -type f \( -name '*.cpp' -o -name '*.h' \) | wc -l) files"
fi
exit $status
