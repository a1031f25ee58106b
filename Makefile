# Each target does its own set-up (Debian packages, the ONNX Runtime cache,
# the package install), so `make run` / `make test` work on a fresh machine.

PKG      := mivela
BUILDDIR := build

# Our own builds compile with the warning flags in tools/dev.Makevars, unless
# the caller chose another file.
ifneq ($(wildcard tools/dev.Makevars),)
R_MAKEVARS_USER ?= $(CURDIR)/tools/dev.Makevars
export R_MAKEVARS_USER
endif

.PHONY: all deps runtime install run test check bench docs clean windows-deps cross-windows test-windows

all: install

deps:
	@bash tools/deps.sh

runtime: deps
	@bash tools/fetch-runtime.sh >/dev/null

install: runtime
	@bash tools/install.sh

run: install
	Rscript tools/example.R

test: install
	@bash tools/test-all.sh

# Windows: every package source cross-compiled with mingw-w64 (posix threads, as Rtools'
# compilers); test-windows then runs the runtime layer's tests under wine against stub DLLs
# and the real onnxruntime.dll of the npm package. Ends with "windows: N passed, M failed".
windows-deps:
	@bash tools/deps.sh g++-mingw-w64-x86-64-posix wine64

cross-windows: windows-deps
	@$(MAKE) --no-print-directory -j"$$(nproc)" -C tests/windows cross

test-windows: windows-deps
	@dir=$$(bash tools/fetch-windows-runtime.sh) && \
	  $(MAKE) --no-print-directory -j"$$(nproc)" -C tests/windows run RUNTIME_DIR="$$dir"

# run() against the runtime used directly from C++; prints medians and ratios. Not part of CI.
bench: install
	$(MAKE) --no-print-directory -C bench bench

# Builds the source tarball under build/ and checks it there. The check's own
# library has no runtime beside the package, so point it at the cached one.
check: runtime
	@mkdir -p $(BUILDDIR)
	cd $(BUILDDIR) && R CMD build --no-build-vignettes ..
	cd $(BUILDDIR) && ORT_DYLIB_PATH="$$(bash ../tools/fetch-runtime.sh)" \
	  R CMD check --no-manual $(PKG)_$$(sed -n 's/^Version: *//p' ../DESCRIPTION).tar.gz

# Rd pages and NAMESPACE from the roxygen comments under R/ (R/wrappers.R stays as generated).
docs: deps
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(BUILDDIR)
	find src \( -name '*.o' -o -name '*.so' \) -delete
	@if [ -f tests/cpp/Makefile ]; then $(MAKE) -C tests/cpp clean; fi
	@if [ -f tests/windows/Makefile ]; then $(MAKE) -C tests/windows clean; fi
