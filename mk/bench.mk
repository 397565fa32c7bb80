# make bench: the same workload through every path of the library, the raw-C
# baseline, the peers in the VM and the LMDB bindings of Python and
# JavaScript; prints the table and writes bench/results/latest.{json,md,png}
# and latest-scaling.png. QUICK=1 is a short run whose results go to
# _build/bench/quick instead, so the committed full run stays as it is.
BENCH_PKGS := gnuplot-nox gcc liblmdb-dev erlang-mnesia python3-lmdb nodejs
BENCH_BUILD := _build/bench
BENCH_TMP := $(or $(TMPDIR),/tmp)
# The largest count of C reader threads: one per core, as the VM has schedulers.
BENCH_THREADS := $(shell nproc)
# Debian's interpreter, the one python3-lmdb is installed for (another
# python3 earlier in PATH may not see it). The driver runs it too, for
# py-lmdb's reads in the same rounds as vonak's.
BENCH_PYTHON := /usr/bin/python3
# The JavaScript binding, from the npm registry, into the build tree only.
BENCH_NPM_LMDB := lmdb@3.5.9
BENCH_NODE_MODULES := $(BENCH_BUILD)/node_modules
# Seconds each binding may run (a full run takes well under a minute).
BENCH_BINDING_TIMEOUT := 300

ifeq ($(QUICK),1)
BENCH_REPS := 3
BENCH_MODE := quick
BENCH_OUT := $(BENCH_BUILD)/quick
# reps, write caps (default durability, no_sync), modes and key counts
BENCH_C_RUNS := "$(BENCH_REPS) 100 10000 both 10000 -r 2000 -T $(BENCH_THREADS) -t 10000"
# reps, caps of transaction-per-put writes (default durability, no_sync), keys
BENCH_BINDING_ARGS := $(BENCH_REPS) 100 10000 10000
else
BENCH_REPS := 5
BENCH_MODE := full
BENCH_OUT := bench/results
BENCH_C_RUNS := "$(BENCH_REPS) 2000 100000 both 100000 -r 10000 -T $(BENCH_THREADS) -t 100000" \
	"$(BENCH_REPS) 2000 100000 no_sync 10000 1000000"
# Three repetitions for the bindings, to keep the run near six minutes.
BENCH_BINDING_ARGS := 3 2000 20000 100000
endif

.PHONY: bench bench-deps bench-bindings bench-mnesia

bench-deps: deps
	@missing=$$(for p in $(BENCH_PKGS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi
	@# Debian's nodejs comes without npm; other builds of nodejs bring their own.
	@command -v npm >/dev/null 2>&1 || { $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends npm; } || \
	  echo "bench: npm could not be installed; the JavaScript binding will not run"
	@if [ ! -f $(BENCH_NODE_MODULES)/lmdb/package.json ] && command -v npm >/dev/null 2>&1; then \
	  echo "bench: npm install $(BENCH_NPM_LMDB) into $(BENCH_BUILD)"; \
	  mkdir -p $(BENCH_BUILD) && \
	  timeout $(BENCH_BINDING_TIMEOUT) npm install --prefix $(BENCH_BUILD) --no-audit --no-fund --no-save $(BENCH_NPM_LMDB) \
	    > $(BENCH_BUILD)/npm.log 2>&1 || \
	  echo "bench: npm install failed (see $(BENCH_BUILD)/npm.log)"; \
	fi

$(BENCH_BUILD)/vonak_bench_c: bench/vonak_bench_c.c
	@mkdir -p $(BENCH_BUILD)
	gcc -std=c11 -O2 -Wall -Wextra -o $@ $< -llmdb -lpthread

# The floor of a direct read: a NIF with only LMDB's calls and the copy.
$(BENCH_BUILD)/vonak_floor.so: bench/vonak_floor.c
	@mkdir -p $(BENCH_BUILD)
	gcc -std=c11 -O2 -Wall -Wextra -fPIC -shared -I$(ERTS_INCLUDE) -o $@ $< -llmdb

# The other bindings' rows. One that cannot run leaves a line saying why in
# place of its rows, and the benchmark goes on without it.
bench-bindings: bench-deps
	@mkdir -p $(BENCH_BUILD)
	@: > $(BENCH_BUILD)/bindings.terms
	@echo "bench: py-lmdb rows ($$(date +%T))"
	@if ! $(BENCH_PYTHON) -c 'import lmdb' 2>/dev/null; then \
	  echo '{binding_unavailable, py_lmdb, "$(BENCH_PYTHON) cannot import lmdb (Debian package python3-lmdb)"}.' \
	    >> $(BENCH_BUILD)/bindings.terms; \
	elif timeout $(BENCH_BINDING_TIMEOUT) $(BENCH_PYTHON) bench/binding_py.py $(BENCH_TMP) $(BENCH_BINDING_ARGS) both > $(BENCH_BUILD)/py.terms; then \
	  cat $(BENCH_BUILD)/py.terms >> $(BENCH_BUILD)/bindings.terms; \
	else \
	  echo '{binding_unavailable, py_lmdb, "bench/binding_py.py failed or ran out of time"}.' >> $(BENCH_BUILD)/bindings.terms; \
	fi
	@echo "bench: JavaScript binding rows ($$(date +%T))"
	@if ! command -v node >/dev/null 2>&1; then \
	  echo '{binding_unavailable, lmdb_js, "no node (Debian package nodejs)"}.' >> $(BENCH_BUILD)/bindings.terms; \
	elif [ ! -f $(BENCH_NODE_MODULES)/lmdb/package.json ]; then \
	  echo '{binding_unavailable, lmdb_js, "npm package $(BENCH_NPM_LMDB) is not installed in $(BENCH_NODE_MODULES)"}.' \
	    >> $(BENCH_BUILD)/bindings.terms; \
	elif timeout $(BENCH_BINDING_TIMEOUT) node bench/binding_js.js $(BENCH_NODE_MODULES) $(BENCH_TMP) $(BENCH_BINDING_ARGS) both > $(BENCH_BUILD)/js.terms; then \
	  cat $(BENCH_BUILD)/js.terms >> $(BENCH_BUILD)/bindings.terms; \
	else \
	  echo '{binding_unavailable, lmdb_js, "bench/binding_js.js failed or ran out of time"}.' >> $(BENCH_BUILD)/bindings.terms; \
	fi

ERTS_INCLUDE = $(shell erl -noshell -eval 'io:format("~ts/erts-~ts/include", [code:root_dir(), erlang:system_info(version)]), halt().')

bench: bench-deps build $(BENCH_BUILD)/vonak_bench_c $(BENCH_BUILD)/vonak_floor.so bench-bindings
	@mkdir -p $(BENCH_OUT)
	erlc +warnings_as_errors -o $(BENCH_BUILD) bench/vonak_bench.erl bench/vonak_bench_report.erl bench/vonak_floor.erl
	@echo "bench: raw C rows ($$(date +%T))"
	@: > $(BENCH_BUILD)/c.terms
	@for run in $(BENCH_C_RUNS); do \
	  $(BENCH_BUILD)/vonak_bench_c $(BENCH_TMP) $$run >> $(BENCH_BUILD)/c.terms || exit 1; \
	done
	erl -noshell -pa _build/default/lib/vonak/ebin -pa $(BENCH_BUILD) \
	  -eval 'vonak_bench:main(["$(BENCH_MODE)", "$(BENCH_BUILD)/c.terms", "$(BENCH_BUILD)/bindings.terms", "$(BENCH_OUT)", "$(BENCH_PYTHON)", "bench/binding_py.py"])'
	gnuplot -e "datafile='$(BENCH_OUT)/latest.dat'; outfile='$(BENCH_OUT)/latest.png'" bench/chart.gp
	gnuplot -e "datafile='$(BENCH_OUT)/latest-scaling.dat'; outfile='$(BENCH_OUT)/latest-scaling.png'" \
	  bench/scaling.gp
	$(MAKE) bench-mnesia
	@echo "bench: results in $(BENCH_OUT) ($$(date +%T))"

# The mnesia storage types on two nodes (peer, loopback): vonak_copies in
# both durability modes beside disc_copies and disc_only_copies. Writes
# $(BENCH_OUT)/mnesia.md and puts the same section into latest.md. An epmd
# this target started is ended.
bench-mnesia: bench-deps build
	@mkdir -p $(BENCH_BUILD) $(BENCH_OUT)
	erlc +warnings_as_errors -o $(BENCH_BUILD) bench/vonak_bench_mnesia.erl
	@root=$$(mktemp -d); \
	if epmd -names >/dev/null 2>&1; then own_epmd=0; else own_epmd=1; fi; \
	erl -noshell -name vonak_bench_ctl@127.0.0.1 -kernel inet_dist_use_interface '{127,0,0,1}' \
	  -pa _build/default/lib/vonak/ebin -pa $(BENCH_BUILD) \
	  -eval "vonak_bench_mnesia:main([\"$(BENCH_MODE)\", \"$$root\", \"$(BENCH_OUT)\", \"$(abspath _build/default/lib/vonak/ebin)\", \"$(abspath $(BENCH_BUILD))\"])"; \
	status=$$?; rm -rf "$$root"; \
	if [ $$own_epmd = 1 ]; then epmd -kill >/dev/null 2>&1 || true; fi; \
	exit $$status
