# Reference docs, static checks and the use of vonak as a dependency.
.PHONY: docs dialyzer xref dep-test

# _build/docs/index.html, from the -specs and @doc comments of src/, and
# the guides of doc/guides/ as pages of _build/docs/guides/. The Elixir
# layer's reference goes to _build/docs/elixir/, from its @docs and @specs,
# with its guide (Debian has no ex_doc, so elixir/tools/docs.exs writes
# plain pages, the guides' too).
GUIDES = $(sort $(wildcard doc/guides/*.md))

docs: deps
	$(REBAR) edoc
	cd elixir && $(MIX) run --no-start tools/docs.exs --guides $(abspath _build/docs/guides) $(abspath $(GUIDES))
	cd elixir && $(MIX) run --no-start tools/docs.exs $(abspath _build/docs/elixir) $(abspath doc/guides/elixir.md)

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
