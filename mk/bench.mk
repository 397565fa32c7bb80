# make bench: the same workload through every path of the library, the raw-C
# baseline and the peers in the VM; prints the table and writes
# bench/results/latest.{json,md,png}. QUICK=1 is a short run whose results go
# to _build/bench/quick instead, so the committed full run stays as it is.
BENCH_PKGS := gnuplot-nox gcc liblmdb-dev erlang-mnesia
BENCH_BUILD := _build/bench
BENCH_TMP := $(or $(TMPDIR),/tmp)
BENCH_REPS := 5

ifeq ($(QUICK),1)
BENCH_MODE := quick
BENCH_OUT := $(BENCH_BUILD)/quick
# reps, write caps (default durability, no_sync), modes and key counts
BENCH_C_RUNS := "$(BENCH_REPS) 100 10000 both 10000 -r 2000 -t 10000"
else
BENCH_MODE := full
BENCH_OUT := bench/results
BENCH_C_RUNS := "$(BENCH_REPS) 2000 100000 both 100000 -r 10000 -t 100000" \
	"$(BENCH_REPS) 2000 100000 no_sync 10000 1000000"
endif

.PHONY: bench bench-deps bench-mnesia

bench-deps: deps
	@missing=$$(for p in $(BENCH_PKGS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

$(BENCH_BUILD)/vonak_bench_c: bench/vonak_bench_c.c
	@mkdir -p $(BENCH_BUILD)
	gcc -std=c11 -O2 -Wall -Wextra -o $@ $< -llmdb -lpthread

bench: bench-deps build $(BENCH_BUILD)/vonak_bench_c
	@mkdir -p $(BENCH_OUT)
	erlc +warnings_as_errors -o $(BENCH_BUILD) bench/vonak_bench.erl bench/vonak_bench_report.erl
	@echo "bench: raw C rows"
	@: > $(BENCH_BUILD)/c.terms
	@for run in $(BENCH_C_RUNS); do \
	  $(BENCH_BUILD)/vonak_bench_c $(BENCH_TMP) $$run >> $(BENCH_BUILD)/c.terms || exit 1; \
	done
	erl -noshell -pa _build/default/lib/vonak/ebin -pa $(BENCH_BUILD) \
	  -eval 'vonak_bench:main(["$(BENCH_MODE)", "$(BENCH_BUILD)/c.terms", "$(BENCH_OUT)"])'
	gnuplot -e "datafile='$(BENCH_OUT)/latest.dat'; outfile='$(BENCH_OUT)/latest.png'" bench/chart.gp
	$(MAKE) bench-mnesia
	@echo "bench: results in $(BENCH_OUT)"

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
