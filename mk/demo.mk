# make demo: builds the library and runs examples/demo.escript, which writes
# and reads a few thousand keys in two temporary environments, one with
# no_sync and one synced, and times both side by side: the throughput of a
# loop over a small environment the caches hold, which it says is not the
# cost per call of make bench.
.PHONY: demo

demo: deps
	$(REBAR) compile
	escript examples/demo.escript
