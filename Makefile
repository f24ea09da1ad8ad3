# Omvek: `make run` boots the kernel under QEMU, `make test` runs every test.
# Both install what is missing first (scripts/deps.sh).

# DEBUG=1: kernel code at -Og, in its own build directory (build-debug).
DEBUG ?=
ifeq ($(DEBUG),1)
BUILD ?= build-debug
CMAKE_DEBUG := ON
else
BUILD ?= build
CMAKE_DEBUG := OFF
endif
JOBS ?=
NINJA_FLAGS := $(if $(JOBS),-j $(JOBS),)

.PHONY: all build deps run test test-host test-kernel test-user test-boot test-efi test-source clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) -G Ninja -DOMVEK_DEBUG=$(CMAKE_DEBUG) >/dev/null

build: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) $(NINJA_FLAGS)

# Options: APPEND="..." INITRD=file SMP=n MEM=MiB QEMU_EXTRA="..."
export APPEND INITRD SMP MEM QEMU_EXTRA
run: build
	@BUILD=$(abspath $(BUILD)) scripts/qemu-run.sh

# The tests report the whole time from here, the build included.
test test-host test-kernel test-user test-boot test-efi test-source: export TEST_START := $(shell date +%s.%N)
test: build
	@BUILD=$(abspath $(BUILD)) python3 scripts/run-tests.py

test-host test-kernel test-user test-boot test-efi test-source: build
	@BUILD=$(abspath $(BUILD)) python3 scripts/run-tests.py $(subst test-,,$@)

clean:
	rm -rf $(BUILD)
