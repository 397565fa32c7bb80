# make test-mnesia: the mnesia backend across real nodes on loopback. A
# distributed controller VM starts the nodes with OTP's peer module, each
# with a directory of its own under a fresh temporary directory, and ends
# them; an epmd that this target started is ended too. The partition group
# puts its nodes in network namespaces of its own and cuts them apart with
# nftables (iproute2 and nftables are installed when missing; where
# namespaces cannot be made, as without root, the group says so and is
# skipped). MNESIA_GROUPS=a,b runs only those groups.
MNESIA_TEST_BUILD := _build/test-mnesia
MNESIA_PKGS := iproute2 nftables

.PHONY: test-mnesia mnesia-deps

mnesia-deps: deps
	@missing=$$(for p in $(MNESIA_PKGS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  { $(SUDO) apt-get update && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; } || \
	  echo "test-mnesia: $$missing could not be installed; the partition group will be skipped"; \
	fi

test-mnesia: mnesia-deps build
	@mkdir -p $(MNESIA_TEST_BUILD)
	erlc +warnings_as_errors +debug_info -o $(MNESIA_TEST_BUILD) test/vonak_mnesia_cluster.erl
	@root=$$(mktemp -d); \
	if epmd -names >/dev/null 2>&1; then own_epmd=0; else own_epmd=1; fi; \
	timeout 600 erl -noshell -name vonak_ctl@127.0.0.1 -kernel inet_dist_use_interface '{127,0,0,1}' \
	  -pa _build/default/lib/vonak/ebin -pa $(MNESIA_TEST_BUILD) \
	  -eval "vonak_mnesia_cluster:main([\"$$root\", \"$(abspath _build/default/lib/vonak/ebin)\", \"$(abspath $(MNESIA_TEST_BUILD))\"])"; \
	status=$$?; \
	rm -rf "$$root"; \
	if [ $$own_epmd = 1 ]; then epmd -kill >/dev/null 2>&1 || true; fi; \
	exit $$status
