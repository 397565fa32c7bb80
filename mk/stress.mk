# The long forms of the reliability suites; prints and writes their table.
# Then the whole suite once more against LMDB itself built from Debian's
# source package with the sanitizers, for faults inside LMDB that the
# uninstrumented system library cannot show.
.PHONY: stress test-asan-lmdb lmdb-src

LMDB_SRC_DIR := _build/lmdb-src

# The full-disk suite formats a small ext4 image (mkfs.ext4, from e2fsprogs).
stress: deps
	@dpkg -s e2fsprogs >/dev/null 2>&1 || \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends e2fsprogs
	$(REBAR) as test compile
	stress/run.sh
	$(MAKE) test-asan-lmdb STRESS_TABLE=stress/results.md

# Debian's source of liblmdb, fetched once (apt-get source needs a deb-src
# entry, added beside the system's own sources).
lmdb-src:
	@if ! ls -d $(LMDB_SRC_DIR)/lmdb-*/libraries/liblmdb >/dev/null 2>&1; then \
	  command -v dpkg-source >/dev/null || $(SUDO) apt-get install -y --no-install-recommends dpkg-dev; \
	  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then \
	    sed 's/^Types: deb$$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | \
	      $(SUDO) tee /etc/apt/sources.list.d/vonak-deb-src.sources >/dev/null; \
	    $(SUDO) apt-get update; \
	  fi; \
	  mkdir -p $(LMDB_SRC_DIR) && cd $(LMDB_SRC_DIR) && apt-get source lmdb; \
	fi

test-asan-lmdb: deps lmdb-src
	$(REBAR) as test compile
	$(MAKE) -C c_src SANITIZE=1 LMDB_SRC=$(abspath $(wildcard $(LMDB_SRC_DIR)/lmdb-*/libraries/liblmdb))
	$(ASAN_ENV) test/run_suite.sh _build/test +Mea min 2>&1 | tee _build/test-asan-lmdb.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE 'ERROR: AddressSanitizer|runtime error:' _build/test-asan-lmdb.log; then \
	    echo "sanitizer report found"; exit 1; fi; \
	  echo "sanitizer reports with LMDB instrumented: 0"; \
	  if [ $$status -eq 0 ] && [ -n "$(STRESS_TABLE)" ]; then \
	    tests=$$(sed -n 's/.*All \([0-9]*\) tests passed.*/\1/p' _build/test-asan-lmdb.log); \
	    echo "| sanitizers, LMDB built from source | the whole EUnit suite, $$tests tests | ASan and UBSan in LMDB and the library, +Mea min | sanitizer reports 0 | - |" >> $(STRESS_TABLE); \
	  fi; exit $$status
	$(MAKE) -C c_src
