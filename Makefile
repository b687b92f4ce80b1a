# The two commands of the README:
#   make demo   installs what is missing, builds halvorn, runs the demo on a real DEM
#   make test   installs what is missing, builds halvorn, runs every test (C++ and Python)
# and, for the side-by-side timings against peer libraries:
#   make bench

PYTHON ?= python3
TEST_BUILD := build/tests
export PYTHON

.PHONY: demo test bench install deps deps-bench cpp-tests clean

deps:
	@scripts/install-deps.sh

deps-bench:
	@scripts/install-deps.sh --bench

install: deps
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation .

demo: install
	$(PYTHON) examples/demo.py --out demo-output

# C++ tests and the frame probe module used by the Python tests.
cpp-tests: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DHALVORN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(TEST_BUILD)
	ctest --test-dir $(TEST_BUILD) --output-on-failure

test: install cpp-tests
	HALVORN_PROBE_DIR=$(CURDIR)/$(TEST_BUILD)/tests/probe $(PYTHON) -m pytest tests/python

# Every family's benchmark in turn (tens of minutes at 4096 x 4096); run one
# script alone with `python3 bench/bench_<family>.py --size N`.
bench: install deps-bench
	set -e; for script in bench/bench_*.py; do echo "== $$script"; $(PYTHON) $$script; done

clean:
	rm -rf build demo-output
