# make demo: builds the library and runs examples/demo.escript, which writes
# and reads a few thousand keys in two temporary environments, one with
# no_sync and one synced, and times both side by side.
.PHONY: demo

demo: deps
	$(REBAR) compile
	escript examples/demo.escript
