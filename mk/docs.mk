# Reference docs, static checks and the use of vonak as a dependency.
# The Mix half of dep-test needs Elixir, which Debian packages.
PKGS += elixir

.PHONY: docs dialyzer xref dep-test

# _build/docs/index.html, from the -specs and @doc comments of src/; the
# guides of doc/guides/ are written beside it.
docs: deps
	$(REBAR) edoc

# The first run builds the OTP base PLT (about half a minute); later runs
# reuse it from rebar3's cache.
dialyzer: deps
	$(REBAR) dialyzer

xref: deps
	$(REBAR) xref

# A throwaway rebar3 application and Mix project that depend on this
# checkout; nothing is fetched. KEEP=1 leaves the directory behind.
dep-test: deps
	test/dep/run.sh
