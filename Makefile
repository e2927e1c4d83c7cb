# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
SANITIZE ?= OFF
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= OFF
# More arguments for the cmake configure step.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps bench

deps:
	bash scripts/install-deps.sh build

test-deps:
	bash scripts/install-deps.sh test
	bash scripts/install-npm.sh

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRAMBLECOVE_SANITIZE=$(SANITIZE) \
	  -DBRAMBLECOVE_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	./$(BUILD_DIR)/bramblecove

test: test-deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --stop-on-failure -j $(JOBS)

bench:
	bash scripts/install-deps.sh bench
	sh bench/run.sh
