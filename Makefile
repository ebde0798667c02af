# The two commands a newcomer needs are `make run` and `make test`; both install what is
# missing first (scripts/install-deps), then configure and build.
BUILD ?= build
PREFIX ?= $(HOME)/.local/opt/quaylight
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DQUAYLIGHT_WERROR=ON
endif

.PHONY: all deps configure build run test bench fuzz format format-check lint install uninstall clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@exec $(BUILD)/src/app/quaylight

test: build
	@scripts/run-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

# Every fuzz target for FUZZ_SECONDS each (default 300) in $(BUILD)-fuzz, e.g. FUZZ_SECONDS=600 make fuzz.
fuzz: deps
	@scripts/run-fuzz $(BUILD)

# clang-format-14 for C++, Prettier for the pages; `make test` runs format-check first.
format: deps
	@scripts/format

format-check: deps
	@scripts/format --check

# clang-tidy-19 with .clang-tidy over src/ and tools/.
lint: configure
	@scripts/lint $(BUILD)

# The bundle goes to PREFIX (a dedicated folder such as /opt/quaylight or ~/.local/opt/quaylight
# is what the updater can replace); its desktop entry is linked into the user's application list.
APPS_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications

install: build
	@cmake --install $(BUILD)
	@case "$(PREFIX)" in /usr|/usr/local) ;; *) mkdir -p "$(APPS_DIR)" && \
	   ln -sf "$(PREFIX)/share/applications/com.quaylight.app.desktop" "$(APPS_DIR)/com.quaylight.app.desktop" && \
	   echo "Linked the desktop entry into $(APPS_DIR)";; esac

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	 else echo "Nothing recorded: run 'make install' first."; fi
	@if [ -L "$(APPS_DIR)/com.quaylight.app.desktop" ]; then rm -fv "$(APPS_DIR)/com.quaylight.app.desktop"; fi
	@rm -fv "$(or $(XDG_CONFIG_HOME),$(HOME)/.config)/autostart/com.quaylight.app.desktop"

clean:
	@rm -rf $(BUILD)
