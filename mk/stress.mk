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

# Debian's source of liblmdb, fetched once. apt-get source reads a sources
# list of this build's own (_build/apt): the deb-src forms of the system's
# deb entries, with its own package lists and cache beside them, so that the
# machine's package sources and lists stay as they are.
APT_DIR := $(abspath _build/apt)
APT_OPTS = -o Dir::Etc::SourceList=$(APT_DIR)/sources.list -o Dir::Etc::SourceParts=$(APT_DIR)/sources.list.d \
	-o Dir::State::Lists=$(APT_DIR)/lists -o Dir::Cache=$(APT_DIR)/cache

lmdb-src:
	@if ! ls -d $(LMDB_SRC_DIR)/lmdb-*/libraries/liblmdb >/dev/null 2>&1; then \
	  command -v dpkg-source >/dev/null || $(SUDO) apt-get install -y --no-install-recommends dpkg-dev; \
	  mkdir -p $(APT_DIR)/sources.list.d $(APT_DIR)/lists/partial $(APT_DIR)/cache/archives/partial && \
	  grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | sed 's/^deb /deb-src /' \
	    > $(APT_DIR)/sources.list; \
	  for f in /etc/apt/sources.list.d/*.sources; do \
	    if [ -f "$$f" ] && grep -q '^Types: deb$$' "$$f"; then \
	      sed 's/^Types: deb$$/Types: deb-src/' "$$f" > $(APT_DIR)/sources.list.d/$$(basename "$$f"); fi; \
	  done; \
	  apt-get $(APT_OPTS) update && \
	  mkdir -p $(LMDB_SRC_DIR) && cd $(LMDB_SRC_DIR) && apt-get $(APT_OPTS) source lmdb; \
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
	    echo "| sanitizers, LMDB built from source | the whole EUnit suite, $$tests tests | ASan and UBSan in LMDB and the library, +Mea min | sanitizer reports 0 | - |" >> "$(STRESS_TABLE)"; \
	  fi; exit $$status
	$(MAKE) -C c_src
