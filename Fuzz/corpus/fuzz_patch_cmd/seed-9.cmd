TargetVersion 3.3.0.5
patchindex 1
 PatchIndex 1
	Component x
# PatchIndex 1
