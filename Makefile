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

.PHONY: all setup build ui wheel resources shell run test test-cpp test-backend test-ui \
        test-e2e bench fmt fmt-check token clean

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
	  -DBRINDLE_WERROR=$(WERROR) >/dev/null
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

# Prints the local device token, for pasting into a browser's settings.
token:
	@$(PYTHON) -m backend.lib.devices.store token

clean:
	rm -rf $(BUILD) $(RESOURCES) $(UI)/dist $(ARTIFACTS)
