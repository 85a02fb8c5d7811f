# The two entry points of the README: `make run` and `make test`. Both bootstrap first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PORT ?= 9092

.PHONY: all bootstrap build run test clean format-check

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: the MCP server over HTTP on the default data directory.
run: build
	PATH="$(CURDIR)/deps/node_modules/.bin:$$PATH" $(BUILD_DIR)/quorvanel mcp --port $(PORT)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD_DIR)
