# The two commands of the README: `make run` and `make test`. Both install what is missing first.

BUILD    ?= build
JOBS     ?= 2
# The trees besides the plain one build each library and tool as a unit or two: half the compile
# time. The plain build keeps compiling each file alone, so that each still includes what it uses.
UNITY = -DCMAKE_UNITY_BUILD=ON
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer

.PHONY: setup build run check test test-sanitize test-clang test-thread test-fuzz fuzz format-check \
  clean bench bench-instructions package test-debian13 check-unit image-setup image test-image

setup:
	@sh scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/skelvoserv

# The plain build and its tests, for everyday work.
check: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKELVO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test: the format check, the plain build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a Clang release build with its tests (without the soak and attack
# tools, which the two GCC builds build and run), the tick clock under ThreadSanitizer, and a
# minute of fuzzing.
test: format-check check test-sanitize test-clang test-thread test-fuzz

# Line tables (-g1) are all the sanitizers' reports need: file and line of every frame, for a good
# deal less compile time than full debug information.
test-sanitize: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKELVO_WERROR=ON $(UNITY) \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-clang: setup
	CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DSKELVO_WERROR=ON \
	  -DSKELVO_SOAK=OFF $(UNITY)
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang --output-on-failure -j $(JOBS)

test-thread: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSKELVO_WERROR=ON \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build build-tsan -j $(JOBS) --target timer_test
	ctest --test-dir build-tsan --output-on-failure -R '^TickClock'

# The fuzz targets, instrumented for libFuzzer under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer: the seeds and old crashes replayed, then FUZZ_SECONDS of fuzzing per target.
# `make fuzz FUZZ_SECONDS=3600` for a long run.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer -gline-tables-only

fuzz test-fuzz: setup
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DSKELVO_WERROR=ON $(UNITY) \
	  -DSKELVO_TESTS=OFF -DSKELVO_BENCH=OFF -DSKELVO_FUZZ=ON -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_server fuzz_legacy fuzz_seeds
	sh scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The performance benchmark: the server binary against a bare ENet relay, same clients, same
# workloads, in a release build of its own. A few minutes; loopback only. BENCH_ARGS go to
# skelvo_bench: `make bench BENCH_ARGS=--metrics` runs the server with its metrics on.
BENCH_ARGS ?=
bench: setup
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSKELVO_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target skelvo_bench
	./build-bench/bench/skelvo_bench --server build-bench/skelvoserv --floor build-bench/bench/bench_floor \
	  $(BENCH_ARGS)

# What a delivery costs the server in instructions, with 1.3 and with 1.2 clients, counted by
# callgrind in the same release build: a few minutes.
bench-instructions: setup
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSKELVO_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target skelvo_bench_instructions
	./build-bench/bench/skelvo_bench_instructions --server build-bench/skelvoserv --dir build-bench

# The Debian packages, from a release build of their own with the flags Debian builds its own
# packages with (hardened, and CPPFLAGS too, which CMake does not read):
# build-package/skelvoserv_<version>_<arch>.deb, the server as a service, and
# build-package/skelvo-probe_<version>_<arch>.deb, the probe alone.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: setup
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DSKELVO_TESTS=OFF -DSKELVO_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack

# The server under what this machine can run of the unit's sandbox, without systemd as PID 1:
# namespaces, /proc as the unit mounts it, another user without privileges, and a trace of its
# system calls checked against the unit's filter. Needs root and strace.
check-unit: build
	sh scripts/check_unit.sh $(BUILD)

# The container image, from Debian's packages and ours without any container registry:
# build-image/skelvoserv-<version>.oci.tar, and localhost/skelvoserv:<version> in podman's store.
# Needs root (mmdebstrap and podman) and Debian's mirror; its tools are installed here only.
IMAGE_TOOLS = mmdebstrap podman runc
image-setup:
	@missing=""; for p in $(IMAGE_TOOLS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

image: package image-setup
	sh scripts/image.sh build-package build-image

# The image started with podman, answered by its probe and stopped in order: a minute or two.
test-image: image
	sh tests/image_test.sh build-image

# Our layout is clang-format 14's (Debian 12). Later versions lay out some lambdas and calls
# differently, so there the check only reports; a misformatted file still fails on Debian 12.
format-check: setup
	sh scripts/format_check.sh

# The same tests on a fresh Debian 13 (GCC 14, Clang 19, ENet 1.3.18), in a root made from
# Debian's packages under build-debian13/: the format check, the plain build and the sanitizer
# build with their tests (the package's test among them). DEBIAN13_TARGETS=test runs them all.
DEBIAN13_TARGETS ?= format-check check test-sanitize
test-debian13:
	sh scripts/debian13.sh build-debian13/root $(DEBIAN13_TARGETS)

clean:
	rm -rf $(BUILD) build-asan build-clang build-tsan build-bench build-fuzz build-package build-image
