# The two commands a newcomer needs are `make run` and `make test`; both install what is
# missing first (scripts/install-deps), then configure and build.
BUILD ?= build
PREFIX ?= $(HOME)/.local/opt/quaylight
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache serves every build folder (main, sanitizers, fuzzing) and every clone: paths are hashed
# relative to the source folder, so a fresh clone elsewhere reuses what another one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
ifneq ($(CI),)
CMAKE_FLAGS += -DQUAYLIGHT_WERROR=ON
endif

.PHONY: all deps configure build run test bench fuzz format format-check lint install uninstall release package package-test clean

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

# The bundle goes to PREFIX with its marker, share/quaylight/bundle. A folder of its own (the
# default ~/.local/opt/quaylight, or /opt/quaylight) is what the updater replaces; in a shared
# prefix (/usr/local, ~/.local) the program is updated by installing again. The desktop entry is
# linked into the user's application list.
APPS_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications

install: build
	@cmake --install $(BUILD)
	@case "$(PREFIX)" in /usr|/usr/local) ;; *) mkdir -p "$(APPS_DIR)" && \
	   ln -sf "$(PREFIX)/share/applications/com.quaylight.app.desktop" "$(APPS_DIR)/com.quaylight.app.desktop" && \
	   echo "Linked the desktop entry into $(APPS_DIR)";; esac

# Removes the recorded files, then the bundle's folders left empty and the updater's lock file
# beside the bundle; nothing else in PREFIX.
uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	 else echo "Nothing recorded: run 'make install' first."; fi
	@for d in lib/quaylight libexec/quaylight share/quaylight share/applications share/icons/hicolor/*/apps \
	   share/icons/hicolor/* share/icons/hicolor share/icons share lib libexec bin ""; do \
	   rmdir "$(PREFIX)/$$d" 2>/dev/null || true; done
	@rm -fv "$(dir $(PREFIX:/=)).$(notdir $(PREFIX:/=)).lock"
	@if [ -L "$(APPS_DIR)/com.quaylight.app.desktop" ]; then rm -fv "$(APPS_DIR)/com.quaylight.app.desktop"; fi
	@rm -fv "$(or $(XDG_CONFIG_HOME),$(HOME)/.config)/autostart/com.quaylight.app.desktop"

# A signed release of this version for this platform and its update manifest, in
# build-release/release/; see README, "Releasing".
RELEASE_KEY ?= $(HOME)/.minisign/quaylight.key
RELEASE_URL ?= https://releases.tollmerelabs.com/releases
release:
	@scripts/release --key "$(RELEASE_KEY)" --url "$(RELEASE_URL)" $(if $(RELEASE_NOTES),--notes "$(RELEASE_NOTES)")

# The Debian package quaylight_<version>_amd64.deb in PACKAGE_OUT (default: here), built in
# build-package/ and checked with lintian, appstreamcli and desktop-file-validate.
PACKAGE_OUT ?= .
VERSION := $(shell sed -n 's/^project.quaylight VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
package:
	@scripts/package --out "$(PACKAGE_OUT)"

# Installs that package with apt into a throw-away Debian 12 root, starts it there up to its tray
# menu and Settings window, purges it and checks that nothing of it is left.
package-test: package
	@tests/package/install_test.sh "$(PACKAGE_OUT)/quaylight_$(VERSION)_amd64.deb"

clean:
	@rm -rf $(BUILD)
