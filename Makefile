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
