# Two entry points: `make demo` and `make test`. Both install what is missing
# and build first.
BUILD ?= build
JOBS ?= 2
.PHONY: deps build test demo bench typecheck clean

deps:
	@scripts/install_deps.sh

build: deps
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

typecheck:
	cd python && /usr/bin/python3 -m mypy --config-file ../mypy.ini --no-incremental cpp_sdk.pyi cpp_sdk_tools

test: build typecheck
	cd $(BUILD) && ctest --output-on-failure

demo: build
	$(BUILD)/run_python demo/demo.py

bench: build
	$(BUILD)/bench/fhe_core_bench --benchmark_min_time=0.2
	$(BUILD)/run_python bench/bench_module.py

clean:
	rm -rf $(BUILD)

# Robustness: libFuzzer targets (clang, ASan + UBSan) seeded with valid calls,
# and the C++ tests under ASan + UBSan. Each has its own build directory.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_enc fuzz_dec fuzz_generate_key fuzz_apply_client_block
SANITIZE_BUILD ?= build-sanitize
.PHONY: fuzz-deps fuzz test-sanitize

fuzz-deps:
	@scripts/install_deps.sh clang-14 libclang-rt-14-dev

# The seeds are made with the regular build's module.
fuzz: build fuzz-deps
	CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCPP_SDK_FUZZ=ON \
	  -DCPP_SDK_BUILD_TESTS=OFF -DCPP_SDK_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS)
	$(BUILD)/run_python fuzz/make_seeds.py $(FUZZ_BUILD)/fuzz/seeds
	fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_BUILD)/fuzz/seeds $(FUZZ_SECONDS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCPP_SDK_SANITIZE=ON \
	  -DCPP_SDK_BUILD_BENCHMARKS=OFF
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -E python_tests
