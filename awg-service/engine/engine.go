//go:build windows

// The tunnel engine library of the Windows helper: the userspace AmneziaWG
// engine on a Wintun adapter named after the tunnel. The helper configures
// it with the engine's own control protocol and sets the adapter's
// addresses, routes and DNS servers itself. Wintun's "wintun.dll" is loaded
// by the wintun module from the helper's folder or System32 only.
//
// Entry points (a tunnel is a handle number; 0 is none):
//
//	const char* AwgEngineVersion(void);
//	uint64_t AwgEngineStart(const char* name, const char* config, int mtu, char* error, size_t error_size);
//	uint64_t AwgEngineLuid(uint64_t tunnel);
//	int AwgEngineBindInterface(uint64_t tunnel, uint32_t ipv4_index, uint32_t ipv6_index);
//	int AwgEngineRunning(uint64_t tunnel);
//	void AwgEngineStop(uint64_t tunnel);
package main

/*
#include <stddef.h>
#include <stdint.h>
*/
import "C"

import (
	"runtime/debug"
	"sync"
	"unsafe"

	"github.com/amnezia-vpn/amneziawg-go/v3/conn"
	"github.com/amnezia-vpn/amneziawg-go/v3/device"
	"github.com/amnezia-vpn/amneziawg-go/v3/tun"
)

const engineModule = "github.com/amnezia-vpn/amneziawg-go/v3"

type tunnel struct {
	dev  *device.Device
	bind conn.Bind
	luid uint64
}

var (
	mu       sync.Mutex
	tunnels  = map[uint64]*tunnel{}
	lastID   uint64
	versionC *C.char
)

func find(id C.uint64_t) *tunnel {
	mu.Lock()
	defer mu.Unlock()
	return tunnels[uint64(id)]
}

// The version of the engine module this library was built from, as its
// build information records it.
func engineVersion() string {
	info, ok := debug.ReadBuildInfo()
	if !ok {
		return ""
	}
	for _, dep := range info.Deps {
		if dep.Path != engineModule {
			continue
		}
		if dep.Replace != nil {
			return dep.Replace.Version
		}
		return dep.Version
	}
	return ""
}

//export AwgEngineVersion
func AwgEngineVersion() *C.char {
	mu.Lock()
	defer mu.Unlock()
	if versionC == nil {
		versionC = C.CString(engineVersion()) // kept for the process's life
	}
	return versionC
}

func writeError(out *C.char, size C.size_t, text string) {
	if out == nil || size == 0 {
		return
	}
	buf := unsafe.Slice((*byte)(unsafe.Pointer(out)), int(size))
	n := copy(buf[:len(buf)-1], text)
	buf[n] = 0
}

//export AwgEngineStart
func AwgEngineStart(name *C.char, config *C.char, mtu C.int, errorOut *C.char, errorSize C.size_t) C.uint64_t {
	adapter, err := tun.CreateTUN(C.GoString(name), int(mtu))
	if err != nil {
		writeError(errorOut, errorSize, err.Error())
		return 0
	}
	native, ok := adapter.(*tun.NativeTun)
	if !ok {
		adapter.Close()
		writeError(errorOut, errorSize, "the adapter is not a Wintun adapter")
		return 0
	}
	bind := conn.NewDefaultBind()
	dev := device.NewDevice(adapter, bind, device.NewLogger(device.LogLevelSilent, ""))
	if err := dev.IpcSet(C.GoString(config)); err != nil {
		dev.Close()
		writeError(errorOut, errorSize, "the engine refused the configuration: "+err.Error())
		return 0
	}
	if err := dev.Up(); err != nil {
		dev.Close()
		writeError(errorOut, errorSize, "the engine did not come up: "+err.Error())
		return 0
	}
	mu.Lock()
	defer mu.Unlock()
	lastID++
	tunnels[lastID] = &tunnel{dev: dev, bind: bind, luid: native.LUID()}
	return C.uint64_t(lastID)
}

//export AwgEngineLuid
func AwgEngineLuid(id C.uint64_t) C.uint64_t {
	if t := find(id); t != nil {
		return C.uint64_t(t.luid)
	}
	return 0
}

// Keeps the engine's own packets on the given interfaces (0: that family is
// left as it is), so that a full tunnel does not carry itself.
//
//export AwgEngineBindInterface
func AwgEngineBindInterface(id C.uint64_t, v4 C.uint32_t, v6 C.uint32_t) C.int {
	t := find(id)
	if t == nil {
		return 1
	}
	b, ok := t.bind.(conn.BindSocketToInterface)
	if !ok {
		return 1
	}
	if v4 != 0 && b.BindSocketToInterface4(uint32(v4), false) != nil {
		return 1
	}
	if v6 != 0 && b.BindSocketToInterface6(uint32(v6), false) != nil {
		return 1
	}
	return 0
}

//export AwgEngineRunning
func AwgEngineRunning(id C.uint64_t) C.int {
	t := find(id)
	if t == nil {
		return 0
	}
	select {
	case <-t.dev.Wait():
		return 0
	default:
		return 1
	}
}

//export AwgEngineStop
func AwgEngineStop(id C.uint64_t) {
	mu.Lock()
	t := tunnels[uint64(id)]
	delete(tunnels, uint64(id))
	mu.Unlock()
	if t != nil {
		t.dev.Close()
	}
}

func main() {}
