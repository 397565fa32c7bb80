"""py-lmdb (Debian's python3-lmdb) on the workload of vonak_bench: 16-byte
keys, 100-byte values, a fresh environment per repetition. Prints one Erlang
term per row (file:consult reads them):
  {binding, py_lmdb, Row, VonakRow, Mode, Keys, Ops, [NsPerOp, ...]}.
Usage: binding_py.py BASE_DIR REPS SYNC_CAP NO_SYNC_CAP N MODES
The caps bound the number of transaction-per-put writes timed.

   or: binding_py.py serve BASE_DIR N
loads a fresh no_sync environment of N keys, prints "ready", then reads on
command for the driver's interleaved rounds: each line of stdin names a
read pass (per_get, held, scan) and is answered with its ns per read; any
other line, or the end of stdin, ends it.
"""
import os
import shutil
import sys
import tempfile
import time

STRIDE = 7919
MAP_SIZE = 1 << 30


def key(i):
    return b"%016d" % i


VALUES = [bytes((v + j) & 255 for j in range(100)) for v in range(256)]


def value(i):
    return VALUES[i % 256]


def per_op(ops, fun):
    t0 = time.perf_counter_ns()
    fun()
    return (time.perf_counter_ns() - t0) / ops


def fresh_env(base, no_sync):
    import lmdb
    path = tempfile.mkdtemp(prefix="vonak-bench-py-", dir=base)
    return lmdb.open(path, map_size=MAP_SIZE, sync=not no_sync, max_dbs=0), path


def drop_env(env, path):
    env.close()
    shutil.rmtree(path, ignore_errors=True)


def workload(n):
    keys = [key(i) for i in range(n)]
    order_idx = [(i * STRIDE) % n for i in range(n)]
    return keys, order_idx, [keys[i] for i in order_idx]


def load(env, keys):
    with env.begin(write=True) as txn:
        for i, k in enumerate(keys):
            txn.put(k, value(i))


def read_passes(env, n, order):
    """The read rows' passes, by the names serve answers to."""
    def get_txn_per_get():
        for k in order:
            with env.begin() as txn:
                assert txn.get(k) is not None

    def get_held():
        with env.begin() as txn:
            for k in order:
                assert txn.get(k) is not None

    def scan():
        seen = 0
        with env.begin() as txn:
            for _k, _v in txn.cursor():
                seen += 1
        assert seen == n
    return {"per_get": get_txn_per_get, "held": get_held, "scan": scan}


def rep(base, n, no_sync, cap):
    keys, order_idx, order = workload(n)
    wops = min(n, cap)
    rows = []
    env, path = fresh_env(base, no_sync)
    rows.append(("put, one txn (load)", "txn_put pipelined", n, per_op(n, lambda: load(env, keys))))

    # The first read of the fresh environment is a row of its own, and the
    # warm pass of the read rows after it.
    passes = read_passes(env, n, order)
    rows.append(("get, txn per get, first pass (cold)", "get/2, first pass (cold)", n,
                 per_op(n, passes["per_get"])))
    rows.append(("get, txn per get", "get/2", n, per_op(n, passes["per_get"])))
    rows.append(("get, one txn", "ro_txn_get/3", n, per_op(n, passes["held"])))
    rows.append(("cursor scan", "fold/4", n, per_op(n, passes["scan"])))

    def put_txn_per_put():
        for i in order_idx[:wops]:
            with env.begin(write=True) as txn:
                txn.put(keys[i], value(i))
    rows.append(("put, txn per put", "put/3", wops, per_op(wops, put_txn_per_put)))
    drop_env(env, path)

    # The batched form loads a fresh environment of its own.
    env, path = fresh_env(base, no_sync)
    items = [(k, value(i)) for i, k in enumerate(keys)]

    def putmulti():
        with env.begin(write=True) as txn:
            consumed, added = txn.cursor().putmulti(items)
            assert added == n
    rows.append(("putmulti, one txn", "txn_put pipelined", n, per_op(n, putmulti)))
    drop_env(env, path)
    return rows


def serve(base, n):
    keys, _, order = workload(n)
    env, path = fresh_env(base, True)
    load(env, keys)
    passes = read_passes(env, n, order)
    print("ready", flush=True)
    for line in sys.stdin:
        name = line.strip()
        if name not in passes:
            break
        print("%.3f" % per_op(n, passes[name]), flush=True)
    drop_env(env, path)


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
        return
    base, modes = sys.argv[1], sys.argv[6]
    reps, sync_cap, no_sync_cap, n = (int(a) for a in sys.argv[2:6])
    import lmdb
    print('{binding_info, py_lmdb, "py-lmdb %s, LMDB %s, Python %s"}.'
          % (lmdb.__version__, ".".join(map(str, lmdb.version())), sys.version.split()[0]))
    for mode in (["sync", "no_sync"] if modes == "both" else [modes]):
        no_sync = mode == "no_sync"
        samples = [rep(base, n, no_sync, no_sync_cap if no_sync else sync_cap) for _ in range(reps)]
        for r, (name, match, ops, _) in enumerate(samples[0]):
            ns = ", ".join("%.1f" % s[r][3] for s in samples)
            print('{binding, py_lmdb, "%s", "%s", %s, %d, %d, [%s]}.' % (name, match, mode, n, ops, ns))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
