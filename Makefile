# The two commands of the README:
#   make demo   installs what is missing, builds halvorn, runs the demo on a real DEM
#   make test   installs what is missing, builds halvorn, runs every test (C++ and Python)
# and, for the side-by-side timings against peer libraries:
#   make bench
# and, for the C++ tests under the sanitizers and the fuzzing of the parsers:
#   make sanitize

PYTHON ?= python3
TEST_BUILD := build/tests
SANITIZE_BUILD := build/sanitize
FUZZ_BUILD := build/fuzz
# Mutation fuzzing time of each fuzz target on every run.
FUZZ_SECONDS ?= 10
export PYTHON

.PHONY: demo test bench sanitize fuzz install deps deps-bench deps-sanitize cpp-tests clean

deps:
	@scripts/install-deps.sh

deps-bench:
	@scripts/install-deps.sh --bench

deps-sanitize:
	@scripts/install-deps.sh --sanitize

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

# The C++ tests and the fuzz corpus replays built with g++ under AddressSanitizer
# and UndefinedBehaviorSanitizer (libraries at -O1), then the mutation fuzzing
# pass. Builds into its own folders and installs nothing into Python.
sanitize: deps-sanitize
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DHALVORN_BUILD_TESTS=ON \
	    -DHALVORN_PYTHON=OFF -DHALVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
	cmake --build $(SANITIZE_BUILD) -j2
	ctest --test-dir $(SANITIZE_BUILD) -j2 --output-on-failure
	tests/fuzz/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The mutation fuzzing pass alone (clang's libFuzzer, FUZZ_SECONDS per target).
fuzz: deps-sanitize
	tests/fuzz/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every family's benchmark in turn (tens of minutes at 4096 x 4096); run one
# script alone with `python3 bench/bench_<family>.py --size N`.
bench: install deps-bench
	set -e; for script in bench/bench_*.py; do echo "== $$script"; $(PYTHON) $$script; done

clean:
	rm -rf build demo-output
