# Each target does its own set-up (Debian packages, the package install, then
# ONNX Runtime through the package's install_onnx_runtime()), so `make run` /
# `make test` work on a fresh machine.

PKG      := mivela
BUILDDIR := build
PROBE    := $(BUILDDIR)/reliability/probe.so

# Our own builds compile with the warning flags in tools/dev.Makevars, unless
# the caller chose another file.
ifneq ($(wildcard tools/dev.Makevars),)
R_MAKEVARS_USER ?= $(CURDIR)/tools/dev.Makevars
export R_MAKEVARS_USER
endif

.PHONY: all deps install run test layout check bench bench-defaults docs clean windows-deps cross-windows test-windows \
        check-memory check-asan check-gctorture soak soak-install fuzz fuzz-model-file fuzz-records fuzz-server soak-server \
        site site-check serve-bench bench-files bench-load bench-stateful readme readme-check

all: install

deps:
	@bash tools/deps.sh

install: deps
	@bash tools/install.sh

run: install
	Rscript tools/example.R

# The probe lets the tests read the library's registry of protected R values.
test: install $(PROBE)
	@MIVELA_PROBE=$(CURDIR)/$(PROBE) bash tools/test-all.sh

# src/lib/ and src/binding/: sources in the folders src/README.md orders, includes running one way.
layout:
	@Rscript tools/check-layout.R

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

# Loading a 176 MB model with onnx_session() against the Node binding with the same options, and
# a session's first long run against its later ones (bench/stateful-load.R; `make -C bench
# bench-load` compares onnx_session() with RSession$from_path()). Not part of CI.
bench-load: install
	@node_dir=$$(bash bench/install-node-peer.sh) && cd bench && Rscript stateful-load.R "$$node_dir" $(ROUNDS)

# Streaming and decoder loops with onnx_tensor()s, against Node and the C++ loop; then every other
# bench/stateful-*.R. Prints ratios within one run. Not part of CI.
bench-stateful: install
	@$(MAKE) --no-print-directory -C bench bench-stateful

# onnx_session()'s default threads and spinning against a grid of settings and Node's defaults,
# on all cores and under taskset -c 0,1. Not part of CI.
bench-defaults: install
	$(MAKE) --no-print-directory -C bench bench-defaults

# Builds the source tarball (vignettes included) under build/ and runs
# R CMD check --as-cran on it, without the checks that need the internet; fails
# on any ERROR or WARNING. The runtime comes from `make install`'s folder.
check: install
	@bash tools/check.sh $(BUILDDIR)

# Reliability targets (tools/reliability/): each ends with "N passed, M failed" and fails
# when it found anything. The Reliability article (vignettes/articles/) says what each one proves
# and how long it takes.
FUZZ_CALLS ?= 20000
FUZZ_MODELS ?= 200
SOAK_SCALE ?= 1
INSTALL_TRIALS ?= 60
FUZZ_RECORDS ?= 2000

# Reads the ProtectionRegistry and handle counts inside the loaded library.
$(PROBE): tools/reliability/probe.cpp src/binding/r_access/protection.h src/binding/handles/handles.h
	@mkdir -p $(dir $@)
	$(shell R CMD config CXX) -std=c++17 -O2 -Wall -Wextra -shared -fPIC -Isrc $(shell R CMD config --cppflags) \
	  -o $@ $< -ldl

check-memory: install
	@bash tools/deps.sh valgrind
	@bash tools/reliability/check-memory.sh

check-asan: install $(PROBE)
	@bash tools/reliability/check-asan.sh

check-gctorture: install $(PROBE)
	@Rscript tools/reliability/gctorture.R

soak: install $(PROBE)
	@Rscript tools/reliability/soak.R $(SOAK_SCALE)

# install_onnx_runtime() interrupted or killed at random moments, the invariant checked after each.
soak-install: install
	@Rscript tools/reliability/soak-install.R $(INSTALL_TRIALS)

fuzz: install $(PROBE)
	@Rscript tools/reliability/fuzz.R --calls $(FUZZ_CALLS) --models $(FUZZ_MODELS)

# The model file reader and writer alone, with AddressSanitizer and UBSan, on damaged models.
READER_FUZZ_RUNS ?= 200000
READER_SOURCES := $(wildcard src/lib/model_file/*.cpp)
FUZZ_READER := $(BUILDDIR)/reliability/fuzz-model-file

$(FUZZ_READER): tools/reliability/fuzz-model-file.cpp $(READER_SOURCES) $(READER_SOURCES:.cpp=.h)
	@mkdir -p $(dir $@)
	g++ -std=c++17 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
	  -Wall -Wextra -Werror -Isrc -o $@ $< $(READER_SOURCES)

fuzz-model-file: deps $(FUZZ_READER)
	@READER_FUZZ_RUNS=$(READER_FUZZ_RUNS) $(FUZZ_READER) \
	  $(sort $(wildcard tests/testthat/fixtures/*.onnx tests/testthat/fixtures/*/*.onnx inst/extdata/*.onnx))

# Saved sessions' records mutated at random: never a crash, never another session's answer changed,
# never a file read that the record does not name.
fuzz-records: install
	@Rscript tools/reliability/fuzz-records.R --records $(FUZZ_RECORDS)

# serve(engine = "native") fed mutated bodies and whole requests (random bytes to its request
# handler), and a soak of mixed requests checked answer by answer, memory bounded
# (tools/reliability/serve-native.R).
SERVER_FUZZ_REQUESTS ?= 20000
SERVER_SOAK_REQUESTS ?= 100000

fuzz-server: install $(PROBE)
	@Rscript tools/reliability/serve-native.R fuzz $(SERVER_FUZZ_REQUESTS)

soak-server: install $(PROBE)
	@Rscript tools/reliability/serve-native.R soak $(SERVER_SOAK_REQUESTS)

# The pkgdown site in build/site, every example and the vignette run; it loads nothing from the
# network (tools/site.sh). site-check opens every page in headless Chromium (tests/site/check.js,
# playwright-core as locked in tests/site/package-lock.json); screenshots in build/site-check.
# Ends with "N passed, M failed".
site: install
	@bash tools/site.sh

site-check: site
	@cd tests/site && { [ -d node_modules/playwright-core ] || npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; }
	@node tests/site/check.js build/site NAMESPACE build/site-check

# The HTTP API under load on the loopback interface (wrk; keep-alive through nginx), beside a
# bare httpuv app and a Node http server scoring the same model; the Performance article has
# the figures.
# predict_files(): reading costs and scaling on mirai daemons (bench/files.R). Not part of CI.
bench-files: install
	$(MAKE) --no-print-directory -C bench bench-files

serve-bench: install
	@node_dir=$$(bash bench/install-node-peer.sh) && Rscript bench/serve.R "$$node_dir"

# README.md knitted from README.Rmd with the installed package; readme-check knits it into a
# temporary folder and fails when the committed README.md differs from what the package prints.
readme: install
	@Rscript tools/knit-readme.R README.md

readme-check: install
	@Rscript tools/knit-readme.R --check README.md

# Rd pages and NAMESPACE from the roxygen comments under R/ (R/wrappers.R stays as generated).
docs: deps
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(BUILDDIR)
	find src \( -name '*.o' -o -name '*.so' \) -delete
	@if [ -f tests/cpp/Makefile ]; then $(MAKE) -C tests/cpp clean; fi
	@if [ -f tests/windows/Makefile ]; then $(MAKE) -C tests/windows clean; fi
