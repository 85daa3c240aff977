# Entry points for people and CI. Each target installs what it needs.
R ?= Rscript
LIB ?= $(CURDIR)/.lib

.PHONY: deps install test demo bench check clean

deps:
	$(R) tools/install-deps.R

install: deps
	mkdir -p $(LIB)
	R CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

test: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) tools/run-tests.R

demo: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) demo/fit-example.R

bench: install
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/compare.R
	R_LIBS="$(LIB):$$R_LIBS" $(R) bench/fit-vs-driver.R

check: deps
	R CMD build .
	R CMD check --no-manual Tarnwick_*.tar.gz

clean:
	rm -rf $(LIB) src/*.o src/*.so Tarnwick_*.tar.gz Tarnwick.Rcheck
