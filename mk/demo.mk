# make demo: builds the library and runs examples/demo.escript, which writes
# and reads a few thousand keys in a temporary environment and times it.
.PHONY: demo

demo: deps
	$(REBAR) compile
	escript examples/demo.escript
