// Pins the Xray core and every module it builds from (go.sum); scripts/cores.sh
// builds github.com/xtls/xray-core/main from here.
module tovra.invalid/xray-core

go 1.26

require github.com/xtls/xray-core v1.260327.1-0.20260728075948-5ca6f4b7d4dc
