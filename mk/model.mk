# Model checks of the drain gate, closing, transaction-mode, lifetime, sharing, waiting,
# group-commit, pausing, reader-cache, writer and subscription protocols: the models as built must verify, and each variant that
# reopens a window must fail.
.PHONY: model

MODEL_PASS := "gate.pml" "gate.pml -DLOST" "closing.pml" "closing.pml -DNOSPURIOUS" \
	"txnmode.pml" "txnmode.pml -DCLOSE" "lifetime.pml" "shared.pml" "wait.pml" "wait.pml -DRACE" "group.pml" \
	"pause.pml" "pause.pml -DCLOSE" "pause.pml -DADOPT" "readers.pml" "writer.pml" "subs.pml"
MODEL_FAIL := "gate.pml -DTEST_FIRST" "gate.pml -DNOWAKE" "gate.pml -DLOST -DNOWAKE" \
	"closing.pml -DWINDOW" "closing.pml -DSIGNAL_AFTER_UNLOCK" \
	"closing.pml -DNOSPURIOUS -DNOWAKE" "txnmode.pml -DNOMEND" \
	"lifetime.pml -DNOBORROW" "lifetime.pml -DNOLISTBORROW" "lifetime.pml -DNOSPLIT" "shared.pml -DCLOSE_OUTSIDE" "shared.pml -DNOCOUNT" \
	"wait.pml -DNORECHECK" "wait.pml -DNODROPSIGNAL" "group.pml -DEARLY" "group.pml -DNOSTOP" \
	"group.pml -DREPLAY_ALL" "readers.pml -DEND_PER_HANDLE" "readers.pml -DNOCAS" \
	"pause.pml -DTEST_FIRST" "pause.pml -DNOWRITERCHECK" "pause.pml -DWRITERS_DRAINED" "pause.pml -DNOWAKE" \
	"pause.pml -DCLOSE -DTEST_FIRST" "pause.pml -DADOPT -DNOWAKE" "writer.pml -DNORECORD" "writer.pml -DDIRTYWAIT" \
	"subs.pml -DNOGATE" "subs.pml -DSEND_OUTSIDE"

# A search cut short by its depth bound (pan's "max search depth too
# small") has not seen every state: a model that must verify fails then.
define model_check
set -- $$run; f=$$1; shift; rm -f pan pan.* pan.out; \
spin -a "$$@" $$f >/dev/null && gcc -O2 -DSAFETY -o pan pan.c && \
./pan -m100000 > pan.out; errors=$$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out); \
cut=$$(grep -c 'max search depth too small' pan.out)
endef

model:
	@command -v spin >/dev/null || { $(SUDO) apt-get update && $(SUDO) apt-get install -y --no-install-recommends spin; }
	@tmp=$$(mktemp -d); cp model/*.pml $$tmp; cd $$tmp; status=0; \
	for run in $(MODEL_PASS); do $(model_check); \
	  if [ "$$errors" != 0 ]; then echo "model $$run: FAILED"; status=1; \
	  elif [ "$$cut" != 0 ]; then echo "model $$run: search cut short by its depth bound"; status=1; \
	  else echo "model $$run: 0 errors"; fi; done; \
	for run in $(MODEL_FAIL); do $(model_check); \
	  if [ "$$errors" != 0 ]; then echo "model $$run: fault found, as it must be"; else echo "model $$run: fault NOT found"; status=1; fi; done; \
	cd /; rm -rf $$tmp; exit $$status
