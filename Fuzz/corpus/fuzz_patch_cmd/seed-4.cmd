TargetVersion 3.3.0.5
LoFPatchIndex 10
Component after
