# tests/e2e/file_systems.sh: one file named twice, by names that do not
# exist yet, is refused however the file system spells it: through a bind
# mount (two directories that are one) and on a FAT file system, where case
# does not tell names apart. Spelling cannot tell these apart; only the file
# system can. And a disk that fills under a table says why. Needs root and
# mount; each part that cannot be set up here is skipped with one line.
. "$(dirname "$0")/lib.sh"

"$MKTIFF" in.tif || exit 1
MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: not root: no bind mount or FAT image can be mounted"
  exit 77
fi

# Runs velk in directory DIR, which holds only in.tif, expecting the
# refusal MESSAGE (status 1, exactly that one line), and DIR holding only
# in.tif afterwards: nothing the check made is left, and nothing was
# written.
refused_in() {  # DIR MESSAGE WHAT ARGS...
  local dir=$1 message=$2 what=$3
  shift 3
  find "$dir" -mindepth 1 ! -name in.tif -delete
  (cd "$dir" && timeout -k 5 120 "$VELK" "$@" >"$WORK/stdout.raw" 2>"$WORK/stderr.txt" </dev/null)
  STATUS=$?
  check_run "$what"
  expect_status 1 "$what"
  [ "$(cat stderr.txt)" = "velk: $message" ] ||
    fail "$what: stderr is '$(head -c 300 stderr.txt)', expected 'velk: $message'"
  [ "$(ls -A "$dir" | tr '\n' ' ')" = "in.tif " ] ||
    fail "$what: $dir holds $(ls -A "$dir" | tr '\n' ' ')"
}

# A bind mount: a and b are one directory under two names.
mkdir a b && cp in.tif a/
if mount --bind a b 2>/dev/null; then
  MOUNTS+=("$WORK/b")
  refused_in a "-L ../b/o.tif: names the same file as the output image" "-L through a bind mount" \
    -S 2 -L ../b/o.tif -s in.tif o.tif
  refused_in a "-A ../b/t.csv: names the same file as -R" "-A through a bind mount" \
    -R t.csv -A ../b/t.csv -s in.tif o.tif
  refused_in a "-R ../b/fileRegion2.tif: names the same file as the export fileRegion2.tif" \
    "-R over an export through a bind mount" -P 1 -R ../b/fileRegion2.tif -s in.tif o.tif
  # Distinct names in the one directory are still written.
  find a -mindepth 1 ! -name in.tif -delete
  (cd a && "$VELK" -L ../b/l.tif -R ../b/t.csv -s in.tif o.tif >/dev/null 2>&1) ||
    fail "distinct names through a bind mount: status $?"
  [ "$(ls a | tr '\n' ' ')" = "in.tif l.tif o.tif t.csv " ] ||
    fail "distinct names through a bind mount: a holds $(ls a | tr '\n' ' ')"
else
  echo "SKIP: a bind mount cannot be made here"
fi

# A FAT image: the kernel's own driver where it has one, else the FUSE one.
mkdir fat
fat_mounted=false
if command -v mkfs.vfat >/dev/null && truncate -s 8M fat.img && mkfs.vfat fat.img >/dev/null 2>&1; then
  if mount -o loop fat.img fat 2>/dev/null; then
    fat_mounted=true
  elif command -v fusefat >/dev/null && fusefat -o rw+ fat.img fat >/dev/null 2>&1; then
    fat_mounted=true
  fi
fi
if $fat_mounted; then
  MOUNTS+=("$WORK/fat")
  # Only refusals are run here: the FUSE driver cannot take the writes
  # that go back to an earlier offset, as every TIFF writer's do.
  cp in.tif fat/
  refused_in fat "-R O.TIF: names the same file as the output image" "-R O.TIF on FAT" \
    -R O.TIF -s in.tif o.tif
  refused_in fat "-A t.csv: names the same file as -R" "-A t.csv after -R T.CSV on FAT" \
    -R T.CSV -A t.csv -s in.tif o.tif
else
  echo "SKIP: no FAT file system can be mounted here (mkfs.vfat, a loop mount or fusefat)"
fi

# A disk that fills while the region table is written (more rows than the
# stream's buffer holds, so the write fails among them): the reason is
# given, and nothing is left there.
mkdir full
if mount -t tmpfs -o size=16k tmpfs full 2>/dev/null; then
  MOUNTS+=("$WORK/full")
  head -c 1048576 /dev/zero >full/filler 2>/dev/null
  "$MKTIFF" noise.tif -size 128x128 -pattern noise:3 || exit 1
  run_velk -S 2 -k 1e-300 -R full/t.csv -s noise.tif o.tif
  expect_status 1 "a full disk under the table"
  [ "$(cat stderr.txt)" = "velk: full/t.csv: cannot write the file: No space left on device" ] ||
    fail "a full disk under the table: stderr is '$(head -c 300 stderr.txt)'"
  [ "$(ls -A full)" = "filler" ] || fail "a full disk under the table: full/ holds $(ls -A full)"
  expect_image o.tif "128 128 4 1 Vandrel" "a full disk under the table"
else
  echo "SKIP: no small tmpfs can be mounted here for a full disk"
fi
finish
