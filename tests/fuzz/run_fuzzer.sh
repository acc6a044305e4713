#!/usr/bin/env bash
# Runs one libFuzzer target, as the build made it (tests/fuzz/instrumented), for a
# bounded time on its corpus, seeded first. Fails when the fuzzer finds a crash, a leak,
# undefined behaviour or a time-out, and when the target was not built.
# Usage: run_fuzzer.sh --binary FILE --name NAME --out DIR --seconds N
#                      [--seed-kind none|bird|reply] [--max-len N]
# Seed files kept in tests/fuzz/seeds/NAME are copied into the corpus as well. A longer
# local run: the test's own command line (ctest -N -V -R fuzz_NAME) with more --seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
binary= name= out= seconds=30 seedKind= maxLen=65536
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed-kind) seedKind=$2; shift 2 ;;
    --max-len) maxLen=$2; shift 2 ;;
    *) echo "run_fuzzer: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ! -x "$binary" ]; then
  echo "run_fuzzer: $binary was not built (the build's step fuzz_targets makes it)" >&2
  exit 1
fi
mkdir -p "$out/corpus-$name" "$out/artifacts-$name"
if [ -d "$here/tests/fuzz/seeds/$name" ]; then
  cp -f "$here/tests/fuzz/seeds/$name"/* "$out/corpus-$name/" 2>/dev/null || true
fi

case "$seedKind" in
  bird) /usr/bin/env python3 - "$out/corpus-$name" <<'PY'
import struct, sys, zlib, os
d = sys.argv[1]
def block(t, data, flags=0): return bytes([(t & 0x1f) | (flags << 5)]) + struct.pack(">I", len(data)) + data
ident = b"".join(f.ljust(16).encode() for f in ("12345", "2.10.4", "40F5849A", "USBStem"))
blocks = [block(4, ident), block(0, struct.pack(">I", 0x2000) + bytes(range(64))), block(2, struct.pack(">II", 0x1010, 0x1020)),
          block(1, struct.pack(">I", 0x1000) + bytes(range(256)) * 2, 3), block(5, struct.pack(">I", 0x2001))]
payload = struct.pack(">I", len(blocks)) + b"".join(blocks) + struct.pack(">I", 0xC0FFEE)
open(os.path.join(d, "seed-payload"), "wb").write(b"\x01" + payload)
open(os.path.join(d, "seed-file"), "wb").write(b"\x00" + b"bird\x01\x01" + zlib.compress(payload))
PY
  ;;
  reply) printf 'ok\n12345;2.10.4\n12000;2.9.0\n777\nab\n' > "$out/corpus-$name/seed-builds"
         printf 'ok\r\n40F5849A\r\n0x3039\r\n' > "$out/corpus-$name/seed-recovery"
         printf 'ok\nYmlyZAEBeJw=\n' > "$out/corpus-$name/seed-bird" ;;
esac

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$out"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$maxLen" \
  -artifact_prefix="$out/artifacts-$name/" -print_final_stats=1 "$out/corpus-$name"
