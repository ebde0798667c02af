# The two commands a newcomer needs are `make run` and `make test`; both install what is
# missing first (scripts/install-deps), then configure and build.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DQUAYLIGHT_WERROR=ON
endif

.PHONY: all deps configure build run test bench install uninstall clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/src/app/quaylight ]; then exec $(BUILD)/src/app/quaylight; \
	 else echo "The desktop program is not built yet: only the core library and its tests exist."; exit 1; fi

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	 else echo "Nothing recorded: run 'make install' first."; fi

clean:
	@rm -rf $(BUILD)
