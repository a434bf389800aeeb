#!/usr/bin/env bash
# Proves that the README's build command works on a bare machine: builds a minimal Debian 12 tree
# (debootstrap, variant minbase) from this machine's own apt sources, copies the source into it,
# checks that scripts/run.sh tells a plain user without sudo what to run as root, then runs scripts/run.sh as
# root without a display: it installs the run packages, builds the program and starts it, which
# must say that it cannot open a display and exit. Needs root; leaves nothing behind: the
# mounts live in a private mount namespace and the tree is removed on every exit.
#
#   scripts/bare-debian.sh [work-dir]      (default: a new folder under /var/tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "bare-debian.sh: needs root (debootstrap and chroot)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "bare-debian.sh: debootstrap is not installed (bash scripts/deps.sh test)" >&2
  exit 1
}

# The Debian 12 entries of this machine's apt configuration, in both formats: one-line files
# (*.list) and deb822 files (*.sources). Only "deb" entries for bookworm suites are taken, so the
# tree needs no other keyring than Debian's own.
sources_list=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  while IFS= read -r line; do sources_list+=("$line"); done < <(
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" | grep -E '[[:space:]]bookworm(-[a-z]+)?[[:space:]]' || true)
done
deb822=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  deb822+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /(^|\n)Suites:[^\n]*bookworm/ && !/(^|\n)Enabled:[ \t]*no/' "$f")
  deb822+=$'\n'
done
# The mirror that debootstrap starts from: the first bookworm entry's URI.
mirror=""
if ((${#sources_list[@]})); then
  mirror=$(printf '%s\n' "${sources_list[@]}" | sed -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' |
    awk '$2 == "bookworm" { print $1; exit }')
fi
if [ -z "$mirror" ] && [ -n "${deb822//[[:space:]]/}" ]; then
  mirror=$(printf '%s\n' "$deb822" | awk 'BEGIN { RS = "" }
    /(^|\n)Suites:[ \t]*([^\n]* )?bookworm( |\n|$)/ {
      if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) { s = substr($0, RSTART, RLENGTH); sub(/.*URIs:[ \t]*/, "", s); print s; exit }
    }')
fi
if [ -z "$mirror" ]; then
  echo "bare-debian.sh: this machine's apt sources name no Debian 12 (bookworm) archive; skipped" >&2
  exit 0
fi

work=${1:-}
[ -n "$work" ] || work=$(mktemp -d /var/tmp/bolk-bare.XXXXXX)
mkdir -p "$work"
tree=$work/tree
cleanup() {
  set +e
  # Mounts were made in a namespace of their own; should one have leaked, it is never followed.
  if grep -q " $tree/" /proc/self/mounts; then
    grep " $tree/" /proc/self/mounts | awk '{ print $2 }' | sort -r | xargs -r -n1 umount -l
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

phase() { echo "== bare Debian 12: $1 (at ${SECONDS}s)"; }

# Packages this machine has already fetched are lent to the tree as hard links (same file system
# only): the tree stays as bare as ever, but does not fetch them again; debootstrap and apt check
# every one against the archive's checksums. Without them, everything is downloaded: about 7
# minutes for the base system and 300 MB for the build packages.
seed_cache() {
  mkdir -p "$tree/var/cache/apt/archives/partial"
  find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -l -n -t "$tree/var/cache/apt/archives" {} + \
    2>/dev/null || true
}

phase "debootstrap --variant=minbase bookworm into $tree"
seed_cache
debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
}
rm -f "$tree"/etc/apt/sources.list "$tree"/etc/apt/sources.list.d/*
if ((${#sources_list[@]})); then printf '%s\n' "${sources_list[@]}" >"$tree/etc/apt/sources.list"; fi
if [ -n "${deb822//[[:space:]]/}" ]; then printf '%s\n' "$deb822" >"$tree/etc/apt/sources.list.d/debian.sources"; fi
cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
# The tree is thrown away: dpkg need not sync every file it unpacks (on a busy disk that sync
# took most of the install's time).
echo force-unsafe-io >"$tree/etc/dpkg/dpkg.cfg.d/bolk-unsafe-io"
seed_cache

phase "copy the source"
mkdir -p "$tree/src/bolk"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$tree/src/bolk" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=node_modules -cf - . |
    tar -C "$tree/src/bolk" -xf -
fi
chmod -R a+rX "$tree/src"

# Everything in the tree runs in a private mount and PID namespace: /proc, /sys and /dev go away
# with it, and so does every process it started, whatever way this script ends.
inner=$(
  cat <<'EOF'
set -euo pipefail
tree=$1
mount -t proc proc "$tree/proc"
mount -t sysfs sys "$tree/sys"
mount --rbind /dev "$tree/dev"
exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  /bin/bash -euo pipefail -c '
cd /src/bolk
phase() { echo "== bare Debian 12: $1"; }

phase "bash scripts/run.sh as a plain user without sudo"
useradd --create-home plain
set +e
out=$(su plain -c "bash scripts/run.sh" 2>&1)
code=$?
set -e
echo "$out"
if [ "$code" -eq 0 ] || [ "$(printf "%s\n" "$out" | wc -l)" -ne 1 ] || [[ "$out" != *"as root, run: apt-get"* ]]; then
  echo "expected one line naming the command to run as root, and a failure" >&2
  exit 1
fi

phase "bash scripts/run.sh as root, without a display"
# The README command as written: it installs the run packages, builds the program and starts it,
# which must end at once with the words that no display can be opened.
start=$SECONDS
set +e
out=$(timeout 3000 bash scripts/run.sh 2>&1)
code=$?
set -e
printf "%s\n" "$out" | tail -n 20
echo "run.sh: exit $code after $((SECONDS - start))s; $(dpkg-query -W | wc -l) packages installed, $(du -sxm / | cut -f1) MB in the tree"
if [ "$code" -eq 0 ] || [ "$code" -eq 124 ] || [[ "$out" != *"cannot open display"* ]]; then
  echo "expected the program to be built, to start, to say that it cannot open a display and to exit" >&2
  exit 1
fi
'
EOF
)
phase "inside the tree"
unshare --mount --propagation private --pid --fork bash -c "$inner" bare-debian "$tree"
phase "done"
