# make package: the source package, the files listed under `files` in
# src/vonak.app.src, as _build/package/vonak-VSN.tar.gz. It builds with
# rebar3 (or Mix) alone; make dep-test unpacks one and builds it.
.PHONY: package

package:
	tools/package.sh _build/package
