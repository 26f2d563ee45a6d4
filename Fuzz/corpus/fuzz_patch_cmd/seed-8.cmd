TargetVersion 3.3.0.5
LoFPatchIndex 4294967298
Component after
