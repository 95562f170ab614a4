// Pins the AmneziaWG engine and every module it builds from (go.sum);
// scripts/cores.sh builds the daemon github.com/amnezia-vpn/amneziawg-go/v3
// from here.
module tovra.invalid/amneziawg-go

go 1.26

require github.com/amnezia-vpn/amneziawg-go/v3 v3.1.20260814
