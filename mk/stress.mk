# The long forms of the reliability suites; prints and writes their table.
.PHONY: stress
stress: deps
	$(REBAR) as test compile
	stress/run.sh
