# Entry points for people and CI. Each target installs what it needs.
R ?= Rscript
LIB ?= $(CURDIR)/.lib
# Builds that must not mix their objects with the ones in src/ happen here.
SCRATCH ?= $(CURDIR)/.scratch
# make fuzz: number of calls, seed (below 200000), time limit in seconds
N ?= 40000
SEED ?= 1
FUZZ_SECONDS ?= Inf

.PHONY: deps install doc install-r test demo bench check warnings fuzz \
	sanitize valgrind headers clean

deps:
	$(R) tools/install-deps.R

# Rebuilds only the objects whose sources or headers changed (src/Makevars
# names the headers).
install: deps headers
	mkdir -p $(LIB)
	R CMD INSTALL --no-multiarch --library=$(LIB) .

# The vignettes, built into inst/doc, where an install from this directory
# finds them. They run the package, so a change to it rebuilds them.
VIGNETTES = $(wildcard vignettes/*.Rmd)
DOCS = $(VIGNETTES:vignettes/%.Rmd=inst/doc/%.html)
PKG_SOURCES = DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h)

doc: $(DOCS)

inst/doc/%.html: vignettes/%.Rmd $(PKG_SOURCES) | install
	R_LIBS="$(LIB):$$R_LIBS" $(R) tools/build-doc.R $< $(SCRATCH)/doc/$*

# Into R's own library (see tools/library-path.R), with the vignettes, so
# that a new R session and the workers of a future plan find the package.
# The objects that `make install` compiled in src/ are reused.
install-r: doc
	R CMD INSTALL --no-multiarch --library="$$($(R) tools/library-path.R)" .

test: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) tools/run-tests.R

demo: install-r
	$(R) demo/fit-example.R

bench: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/compare.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/fit-vs-driver.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/select.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/sequences.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/shards.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/kernel-speed.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/instructions.R

# The flags that this machine's R compiles with are not the package's doing.
R_OWN_FLAGS = $(sort $(shell R CMD config CXXFLAGS) \
	$(shell R CMD config CXX17FLAGS) $(shell R CMD config CFLAGS))

# Fails on any ERROR or WARNING. The time-stamp check asks a time server for
# the current time, which a machine without network access cannot reach.
check: deps headers
	rm -rf $(SCRATCH)/check && mkdir -p $(SCRATCH)/check
	cd $(SCRATCH)/check && R CMD build $(CURDIR)
	cd $(SCRATCH)/check && \
	  _R_CHECK_COMPILATION_FLAGS_KNOWN_="$(R_OWN_FLAGS)" \
	  _R_CHECK_SYSTEM_CLOCK_=FALSE \
	  R CMD check --as-cran --no-manual Tarnwick_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' \
	  $(SCRATCH)/check/Tarnwick.Rcheck/00check.log

# A full build of a copy with -Wall -Wextra; fails on any warning that points
# into the package's own sources. -Wno-cast-function-type quiets Rcpp's
# headers and stays out of the package's own build flags.
warnings: deps
	tools/copy-source.sh $(SCRATCH)/warnings/pkg
	printf 'CXX17FLAGS = -O2 -Wall -Wextra -Wno-cast-function-type\n' \
	  > $(SCRATCH)/warnings/Makevars
	mkdir -p $(SCRATCH)/warnings/lib
	R_MAKEVARS_USER=$(SCRATCH)/warnings/Makevars R CMD INSTALL \
	  --no-multiarch --library=$(SCRATCH)/warnings/lib \
	  $(SCRATCH)/warnings/pkg 2>&1 | tee $(SCRATCH)/warnings/log
	@if grep -E '^[A-Za-z0-9_]+\.(cpp|h):[0-9]+:[0-9]+: warning' \
	    $(SCRATCH)/warnings/log; then \
	  echo "compiler warnings in the package's sources (above)"; exit 1; \
	else echo "no compiler warnings in the package's sources"; fi

# Random arguments into every registered routine; see tools/fuzz.R.
fuzz: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) tools/fuzz.R --calls $(N) --seed $(SEED) \
	  --seconds $(FUZZ_SECONDS) --out $(SCRATCH)/fuzz

# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; see tools/sanitize.sh.
sanitize: deps
	tools/sanitize.sh $(SCRATCH)/sanitize

# The test suite under valgrind memcheck; see tools/valgrind.sh.
valgrind: deps
	tools/valgrind.sh $(SCRATCH)/valgrind

# Every header in src/ must be named in src/Makevars and src/Makevars.win.
headers:
	@for h in src/*.h; do for m in src/Makevars src/Makevars.win; do \
	  grep -qw "$$(basename $$h)" $$m || \
	    { echo "$$m does not name $$(basename $$h)"; exit 1; }; \
	done; done

clean:
	rm -rf $(LIB) $(SCRATCH) inst/doc src/*.o src/*.so Tarnwick_*.tar.gz \
	  Tarnwick.Rcheck
