# vonak: LMDB for Erlang and Elixir. `make test` sets up what a fresh Debian
# machine lacks, builds, and runs the test suites (EUnit, then the Elixir
# layer's ExUnit).
SHELL := /bin/bash

# elixir (with Mix) builds and tests the Elixir layer in elixir/.
PKGS := erlang-nox erlang-dev erlang-eunit erlang-edoc erlang-dialyzer erlang-tools \
	erlang-proper erlang-proper-dev erlang-mnesia liblmdb-dev lmdb-utils rebar3 g++ make elixir
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
REBAR := rebar3
# Mix offline: a MIX_HOME of this build's own (no Hex, no archives of the
# user's), and Debian's rebar3 to build the Erlang library, so that nothing
# is fetched.
MIX := MIX_HOME=$(abspath _build/mix-home) HEX_OFFLINE=1 MIX_REBAR3=$$(command -v $(REBAR)) mix

# The sanitizer run: the library instrumented, the runtime preloaded into an
# uninstrumented VM, and the VM's own allocators out of the way (+Mea min)
# so that errors in memory from enif_alloc are seen.
ASAN_LIB = $(shell gcc -print-file-name=libasan.so)
ASAN_ENV = LD_PRELOAD=$(ASAN_LIB) \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

.PHONY: all deps build test test-asan shell clean

# Targets of the demo, benchmarks, stress suites and docs live in mk/; they
# are read before the rules below, so the default goal is named here.
.DEFAULT_GOAL := all
-include mk/*.mk

all: build

# Installs the system packages that are missing (apt-get, as root or with sudo).
deps:
	@missing=$$(for p in $(PKGS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	$(REBAR) compile

test: deps
	$(REBAR) eunit
	cd elixir && $(MIX) test --warnings-as-errors

# Builds the test profile first (its pre-hook installs the plain library),
# then puts the instrumented one in its place and runs the same suite.
test-asan: deps
	$(REBAR) as test compile
	$(MAKE) -C c_src SANITIZE=1
	$(ASAN_ENV) test/run_suite.sh _build/test +Mea min 2>&1 | tee _build/test-asan.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE 'ERROR: AddressSanitizer|runtime error:' _build/test-asan.log; then \
	    echo "sanitizer report found"; exit 1; fi; \
	  exit $$status
	$(MAKE) -C c_src

shell: build
	erl -pa _build/default/lib/vonak/ebin

clean:
	$(REBAR) clean
	rm -rf _build elixir/_build
