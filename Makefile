# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
SANITIZE ?= OFF
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= OFF
# More arguments for the cmake configure step.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# The tests need the test packages (GoogleTest, clang for the fuzz targets): the program's own
# build leaves them out, so that `make run` needs only what the program needs.
TESTS ?= ON

.PHONY: run test build deps test-deps bench

deps:
	bash scripts/install-deps.sh build

test-deps:
	bash scripts/install-deps.sh test
	bash scripts/install-npm.sh

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRAMBLECOVE_SANITIZE=$(SANITIZE) \
	  -DBRAMBLECOVE_WERROR=$(WERROR) -DBRAMBLECOVE_TESTS=$(TESTS) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: TESTS = OFF
run: deps build
	./$(BUILD_DIR)/bramblecove

test: TESTS = ON
test: test-deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --stop-on-failure -j $(JOBS)

bench:
	bash scripts/install-deps.sh bench
	sh bench/run.sh
