// The JavaScript LMDB binding (npm package lmdb, run by nodejs) on the
// workload of vonak_bench: 16-byte keys, 100-byte values, a fresh environment
// per repetition. Prints one Erlang term per row (file:consult reads them):
//   {binding, lmdb_js, Row, VonakRow, Mode, Keys, Ops, [NsPerOp, ...]}.
// Usage: node binding_js.js NODE_MODULES BASE_DIR REPS SYNC_CAP NO_SYNC_CAP N MODES
// The caps bound the number of transaction-per-put writes timed.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const [modules, base, repsArg, syncCapArg, noSyncCapArg, nArg, modes] = process.argv.slice(2);
const lmdb = require(path.join(path.resolve(modules), 'lmdb'));
const STRIDE = 7919;

function key(i) { return Buffer.from(String(i).padStart(16, '0')); }

const VALUES = [];
for (let v = 0; v < 256; v++) {
    const b = Buffer.alloc(100);
    for (let j = 0; j < 100; j++) b[j] = (v + j) & 255;
    VALUES.push(b);
}
function value(i) { return VALUES[i % 256]; }

function nowNs() { return process.hrtime.bigint(); }

// Every wait for the binding is bounded.
const WAIT_MS = 120000;
function bounded(promise, what) {
    let timer;
    const expiry = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(what + ': no answer in ' + WAIT_MS + ' ms')), WAIT_MS);
    });
    return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}
function perOp(ops, t0) { return Number(nowNs() - t0) / ops; }

// The binding's defaults apart from the map size and the encoding of raw
// bytes; default durability is its default overlappingSync, whose flush
// the timed writes wait for.
function freshEnv(noSync) {
    const dir = fs.mkdtempSync(path.join(base, 'vonak-bench-js-'));
    const opts = { path: dir, mapSize: 1 << 30, encoding: 'binary', keyEncoding: 'binary', compression: false };
    if (noSync) opts.noSync = true;
    return { db: lmdb.open(opts), dir };
}

async function dropEnv({ db, dir }) {
    await bounded(db.close(), 'close');
    fs.rmSync(dir, { recursive: true, force: true });
}

async function rep(n, noSync, cap) {
    const keys = [];
    for (let i = 0; i < n; i++) keys.push(key(i));
    const orderIdx = [];
    for (let i = 0; i < n; i++) orderIdx.push((i * STRIDE) % n);
    const order = orderIdx.map((i) => keys[i]);
    const wops = Math.min(n, cap);
    const rows = [];
    let e = freshEnv(noSync);
    let db = e.db;
    let t0;

    t0 = nowNs();
    db.transactionSync(() => {
        for (let i = 0; i < n; i++) db.putSync(keys[i], value(i));
    });
    await bounded(db.flushed, 'flush');
    rows.push(['putSync, one txn (load)', 'txn_put pipelined', n, perOp(n, t0)]);

    // get renews its read transaction once per event turn: a whole loop
    // reads in one snapshot.
    t0 = nowNs();
    for (const k of order) if (db.get(k) === undefined) throw new Error('missing key');
    rows.push(['get, one txn per turn', 'ro_txn_get/3', n, perOp(n, t0)]);

    t0 = nowNs();
    for (const k of order) {
        db.resetReadTxn();
        if (db.get(k) === undefined) throw new Error('missing key');
    }
    rows.push(['get, resetReadTxn each', 'get/2', n, perOp(n, t0)]);

    t0 = nowNs();
    let seen = 0;
    for (const { key: _k, value: _v } of db.getRange()) seen++;
    if (seen !== n) throw new Error('scan saw ' + seen);
    rows.push(['getRange scan', 'fold/4', n, perOp(n, t0)]);

    t0 = nowNs();
    for (let j = 0; j < wops; j++) db.putSync(keys[orderIdx[j]], value(orderIdx[j]));
    await bounded(db.flushed, 'flush');
    rows.push(['putSync, txn per put', 'put/3', wops, perOp(wops, t0)]);

    // Asynchronous puts issued in one go share commits; overwrites in the
    // scattered order of the other writes.
    t0 = nowNs();
    let last;
    for (let j = 0; j < n; j++) last = db.put(keys[orderIdx[j]], value(orderIdx[j]));
    if ((await bounded(last, 'put')) !== true) throw new Error('put failed');
    await bounded(db.flushed, 'flush');
    rows.push(['put async, shared commits', 'async_put pipelined', n, perOp(n, t0)]);
    await dropEnv(e);
    return rows;
}

async function main() {
    const reps = Number(repsArg), n = Number(nArg);
    const caps = { sync: Number(syncCapArg), no_sync: Number(noSyncCapArg) };
    const v = lmdb.version || {};
    const pkg = require(path.join(path.resolve(modules), 'lmdb', 'package.json'));
    console.log(`{binding_info, lmdb_js, "lmdb ${pkg.version} (its own LMDB ${v.major}.${v.minor}.${v.patch}), node ${process.version}"}.`);
    for (const mode of modes === 'both' ? ['sync', 'no_sync'] : [modes]) {
        const samples = [];
        for (let r = 0; r < reps; r++) samples.push(await rep(n, mode === 'no_sync', caps[mode]));
        samples[0].forEach(([name, match, ops], r) => {
            const ns = samples.map((s) => s[r][3].toFixed(1)).join(', ');
            console.log(`{binding, lmdb_js, "${name}", "${match}", ${mode}, ${n}, ${ops}, [${ns}]}.`);
        });
    }
}

main().then(() => process.exit(0), (err) => {
    console.error('binding_js: ' + (err && err.stack || err));
    process.exit(1);
});
