# The commands people type.  Each one installs what is missing, configures
# and builds first.
#   make run                          diskprint of the bundled sample image
#   make run IMAGE=disk.raw           diskprint of another image
#   make run IMAGE=disk.raw XML=p.xml verify an image against a diskprint
#   make test                         the whole test suite through CTest
#   make test SANITIZE=1              the same under ASan and UBSan
#   make test SANITIZE=thread         the same under ThreadSanitizer
#   make bench                        the benchmarks (large files in $(BENCH_DIR))
#   make fuzz                         every fuzz target for FUZZ_SECONDS (clang, build-fuzz)
#   make install [PREFIX=/usr/local] [DESTDIR=]  the library, headers, tools, pages
#   make package                      the Debian packages zeblib_<version>_<arch>.deb and
#                                     python3-zeblib_<version>_<arch>.deb

SANITIZE ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_TYPE ?= RelWithDebInfo
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS := -DZEBLIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else ifeq ($(SANITIZE),thread)
  BUILD := build-tsan
  CMAKE_FLAGS := -DZEBLIB_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  BUILD := build
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
endif
ifneq ($(CI),)
  CMAKE_FLAGS += -DZEBLIB_WERROR=ON
endif
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build-fuzz
FUZZ_CMAKE_FLAGS := -DZEBLIB_FUZZ=ON -DZEBLIB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ifneq ($(CI),)
  FUZZ_CMAKE_FLAGS += -DZEBLIB_WERROR=ON
endif
BENCH_DIR ?= $(CURDIR)/build-bench/data
TOOL = $(BUILD)/tools/divovarazuz/divovarazuz
PREFIX ?= /usr/local
DESTDIR ?=
PACKAGE_BUILD := build-package
PACKAGE_CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DZEBLIB_TESTS=OFF
ifneq ($(CI),)
  PACKAGE_CMAKE_FLAGS += -DZEBLIB_WERROR=ON
endif
SAMPLE = $(BUILD)/sample/sample.raw

.PHONY: all setup configure build run test bench fuzz install package clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@echo "Building in $(BUILD) (log: $(BUILD)/build.log)" >&2
	@MAKEFLAGS= cmake --build $(BUILD) -j$(JOBS) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }

run: build
ifeq ($(IMAGE),)
	@$(TOOL) $(SAMPLE)
else ifeq ($(XML),)
	@$(TOOL) "$(IMAGE)"
else
	@$(TOOL) -x "$(XML)" "$(IMAGE)"
endif

test: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

bench: setup
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEBLIB_TESTS=OFF -DZEBLIB_BENCH=ON >/dev/null
	@MAKEFLAGS= cmake --build build-bench -j$(JOBS) >build-bench/build.log 2>&1 || { cat build-bench/build.log; exit 1; }
	@mkdir -p $(BENCH_DIR)
	@build-bench/bench/bench_diskprint $(BENCH_DIR) build-bench; a=$$?; \
	  build-bench/bench/bench_pages $(BENCH_DIR) build-bench; b=$$?; \
	  build-bench/bench/bench_dedovu $(BENCH_DIR) build-bench; c=$$?; \
	  build-bench/bench/bench_mount $(BENCH_DIR) build-bench; d=$$?; \
	  build-bench/bench/bench_salvage $(BENCH_DIR); e=$$?; \
	  build-bench/bench/bench_ewf $(BENCH_DIR) build-bench; f=$$?; \
	  g=0; if [ -x build-bench/bench/bench_python ]; then \
	    build-bench/bench/bench_python $(BENCH_DIR) build-bench; g=$$?; fi; \
	  exit $$((a | b | c | d | e | f | g))

# A separate clang build of the library with the fuzzer's coverage hooks and
# ASan and UBSan; only the targets and the seed maker are built.
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(FUZZ_CMAKE_FLAGS) >/dev/null
	@echo "Building the fuzz targets in $(FUZZ_BUILD) (log: $(FUZZ_BUILD)/build.log)" >&2
	@MAKEFLAGS= cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_all >$(FUZZ_BUILD)/build.log 2>&1 || { cat $(FUZZ_BUILD)/build.log; exit 1; }
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# Installs what the build made under DESTDIR + PREFIX; the pkg-config file
# names PREFIX.  A system-wide install (no DESTDIR, as root) refreshes the
# cache of the dynamic linker, so that libzeblib.so.<major> is found at once.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" >$(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi
	@echo "Installed under $(DESTDIR)$(PREFIX) (list: $(BUILD)/install_manifest.txt)" >&2

# A build of its own for /usr (without the tests), then CPack's DEB
# generator; the packages are copied to the top of the checkout.
package: setup
	@cmake -S . -B $(PACKAGE_BUILD) $(PACKAGE_CMAKE_FLAGS) >/dev/null
	@echo "Building the package in $(PACKAGE_BUILD) (log: $(PACKAGE_BUILD)/build.log)" >&2
	@MAKEFLAGS= cmake --build $(PACKAGE_BUILD) -j$(JOBS) >$(PACKAGE_BUILD)/build.log 2>&1 || { cat $(PACKAGE_BUILD)/build.log; exit 1; }
	@rm -f $(PACKAGE_BUILD)/zeblib_*.deb $(PACKAGE_BUILD)/python3-zeblib_*.deb
	@cd $(PACKAGE_BUILD) && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@cp $(PACKAGE_BUILD)/zeblib_*.deb .
	@if ls $(PACKAGE_BUILD)/python3-zeblib_*.deb >/dev/null 2>&1; then cp $(PACKAGE_BUILD)/python3-zeblib_*.deb .; fi
	@ls zeblib_*.deb python3-zeblib_*.deb 2>/dev/null

clean:
	rm -rf build build-sanitize build-bench build-fuzz $(PACKAGE_BUILD) zeblib_*.deb python3-zeblib_*.deb
