# Two entry points: `make demo` and `make test`. Both install what is missing
# and build first.
BUILD ?= build
JOBS ?= 2
PYTHON312 = $(shell grep -m1 '^Python_EXECUTABLE:' $(BUILD)/CMakeCache.txt 2>/dev/null | cut -d= -f2)
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/$(BUILD)/python:$(CURDIR)/python:/usr/lib/python3/dist-packages \
        PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python PYTHONDONTWRITEBYTECODE=1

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
	$(PYENV) $(PYTHON312) demo/demo.py

bench: build
	$(BUILD)/bench/fhe_core_bench --benchmark_min_time=0.2
	$(PYENV) $(PYTHON312) bench/bench_module.py

clean:
	rm -rf $(BUILD)
