# Brindle desktop. `make run` and `make test` are the two commands a newcomer needs;
# every other target is a step of those two.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

ROOT      := $(CURDIR)
DESKTOP   := $(ROOT)/apps/desktop
UI        := $(DESKTOP)/ui
BUILD     := $(ROOT)/build
RESOURCES := $(DESKTOP)/resources
ARTIFACTS := $(ROOT)/artifacts
# Debian's interpreter carries pytest; the backend runs on it as well as on 3.12+.
PYTHON    := /usr/bin/python3
PYTEST    := $(PYTHON) -m pytest -q -p no:cacheprovider
BUILD_TYPE ?= Debug
# Warnings are errors in CI; locally they stay warnings unless asked for.
WERROR    ?= $(if $(CI),ON,OFF)
# A release build's update channel (README, "Releases"); a development build has none and
# never checks for updates.
UPDATE_ENDPOINTS ?=
UPDATE_PUBKEY    ?=
# `make install`: Brindle's own directory (replaced whole by each update), the desktop's
# data directory for the menu entry and icons (empty: none), and the program installed.
PREFIX    ?= /opt/brindle
DATADIR   ?= $(HOME)/.local/share
APP_EXE   ?= $(BUILD)/brindle
HELPER_EXE ?= $(BUILD)/brindle-update-helper
# `make release`: the version being released, the minisign secret key (never committed)
# and where the archive will be downloaded from.
VERSION   ?= $(shell sed -n 's/^project.brindle VERSION \([^ ]*\).*/\1/p' $(DESKTOP)/CMakeLists.txt)
MINISIGN_KEY ?= $(HOME)/.minisign/brindle.key
RELEASE_URL  ?= https://brindle.invalid/downloads

.PHONY: all setup build ui wheel resources shell run test test-cpp test-backend test-ui \
        test-e2e bench fmt fmt-check token clean install release

all: build

setup:
	@$(ROOT)/scripts/setup

# The board's build; the asset table and resources/dist are made from it.
ui:
	@if [ -f $(UI)/package.json ]; then cd $(UI) && npm run --silent build; fi

# The backend wheel, built with the standard library alone.
wheel:
	@$(PYTHON) $(ROOT)/backend/build_wheel.py $(RESOURCES)/wheel

resources:
	@cd $(DESKTOP) && npm run --silent resources

shell: ui
	@cmake -S $(DESKTOP) -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DBRINDLE_WERROR=$(WERROR) -DBRINDLE_UPDATE_ENDPOINTS="$(UPDATE_ENDPOINTS)" \
	  -DBRINDLE_UPDATE_PUBKEY="$(UPDATE_PUBKEY)" >/dev/null
	@cmake --build $(BUILD)

build: setup shell resources

run: build
	@$(ROOT)/scripts/run-app $(BUILD)/brindle

test: build
	@mkdir -p $(ARTIFACTS)
	@$(MAKE) --no-print-directory fmt-check test-cpp test-backend test-ui test-e2e

test-cpp:
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300

test-backend:
	@cd $(ROOT) && $(PYTEST) backend/tests

test-ui:
	@if [ -f $(UI)/package.json ]; then cd $(UI) && npm test; fi

# The shell's end-to-end suites run real windows under a virtual display.
test-e2e:
	@cd $(ROOT) && BRINDLE_BUILD=$(BUILD) ARTIFACTS=$(ARTIFACTS) \
	  xvfb-run -a -s "-screen 0 1920x1080x24" $(PYTEST) apps/desktop/tests/e2e

bench: build
	@for b in $(ROOT)/bench/*; do [ -x "$$b" ] && { echo "== $$(basename $$b)"; "$$b"; }; done; true

fmt:
	@find $(DESKTOP)/src $(DESKTOP)/tests $(DESKTOP)/tools -name '*.[ch]pp' -print0 2>/dev/null \
	  | xargs -0 -r clang-format -i

fmt-check:
	@find $(DESKTOP)/src $(DESKTOP)/tests $(DESKTOP)/tools -name '*.[ch]pp' -print0 2>/dev/null \
	  | xargs -0 -r clang-format --dry-run --Werror

# The application directory under PREFIX, with the menu entry and icons under DATADIR.
install:
	@$(ROOT)/scripts/install-app "$(APP_EXE)" "$(HELPER_EXE)" "$(RESOURCES)" "$(PREFIX)" \
	  "$(DESKTOP)/ui/public" "$(DATADIR)"

# A signed release of what `make install` lays out, in artifacts/release/.
release:
	@rm -rf "$(ARTIFACTS)/release/app"
	@$(ROOT)/scripts/install-app "$(APP_EXE)" "$(HELPER_EXE)" "$(RESOURCES)" \
	  "$(ARTIFACTS)/release/app" "$(DESKTOP)/ui/public" ""
	@$(ROOT)/scripts/release "$(ARTIFACTS)/release/app" "$(VERSION)" "$(MINISIGN_KEY)" \
	  "$(RELEASE_URL)" "$(ARTIFACTS)/release"

# Prints the local device token, for pasting into a browser's settings.
token:
	@$(PYTHON) -m backend.lib.devices.store token

clean:
	rm -rf $(BUILD) $(RESOURCES) $(UI)/dist $(ARTIFACTS)
